"""Release packages and feeds for the updater tests, made like real ones.

  release_fixture.py publish --tree DIR --www WWW --base URL --key KEY.sec
      --version V [--signed-version V|none] [--notes TEXT] [--name FILE]
      [--dot-prefix] [--evil KIND] [--escape PATH] [--pad BYTES]

Packs the install tree DIR (bin/velmarin, share/velmarin/...) as the gzip
tarball WWW/FILE, signs it with the real minisign tool (trusted comment
"timestamp:N version:V file:FILE", or without the version word for
--signed-version none) and writes WWW/latest.json offering version V at
URL/FILE. --dot-prefix names every member with a leading "./" as GNU tar
does for "tar -C DIR .". --evil adds one member a package must never carry:

  dotdot      a file "share/velmarin/../../../escape"
  absolute    a file at the absolute path --escape names (in a folder the
              test owns, so that a run never meets another's file there)
  link-out    a symbolic link "share/velmarin/out" -> "../../../outside"
  link-abs    a symbolic link "share/velmarin/etc" -> "/etc"
  link-chain  links "share/velmarin/up" -> ".." and "share/velmarin/zz" ->
              "up/../../..", outside only when the first link is followed
  hardlink    a hard link "share/velmarin/hard" -> "../outside"
  device      a character device "share/velmarin/null"
  fifo        a named pipe "share/velmarin/pipe"
  no-binary   the tree without bin/velmarin
  not-exec    bin/velmarin without its execute bits

--pad adds a file of that many random bytes (a package over a size bound).
"""
import argparse
import base64
import io
import os
import subprocess
import tarfile
import time


def member_name(rel, dot):
    return "./" + rel if dot else rel


def pack(tree, out, dot, evil, escape, pad):
    with tarfile.open(out, "w:gz") as tar:
        if dot:
            tar.add(tree, arcname=".", recursive=False)
        for base, dirs, files in os.walk(tree):
            dirs.sort()
            for name in sorted(dirs) + sorted(files):
                path = os.path.join(base, name)
                rel = os.path.relpath(path, tree)
                if evil == "no-binary" and rel == "bin/velmarin":
                    continue
                info = tar.gettarinfo(path, arcname=member_name(rel, dot))
                if evil == "not-exec" and rel == "bin/velmarin":
                    info.mode &= 0o666
                if info.isreg():
                    with open(path, "rb") as f:
                        tar.addfile(info, f)
                else:
                    tar.addfile(info)
        extra = tarfile.TarInfo()
        data = b""
        if evil == "dotdot":
            extra.name, data = member_name("share/velmarin/../../../escape", dot), b"escaped\n"
        elif evil == "absolute":
            extra.name, data = escape, b"escaped\n"
        elif evil == "link-out":
            extra.name, extra.type, extra.linkname = member_name("share/velmarin/out", dot), tarfile.SYMTYPE, "../../../outside"
        elif evil == "link-abs":
            extra.name, extra.type, extra.linkname = member_name("share/velmarin/etc", dot), tarfile.SYMTYPE, "/etc"
        elif evil == "link-chain":
            up = tarfile.TarInfo(member_name("share/velmarin/up", dot))
            up.type, up.linkname, up.mode = tarfile.SYMTYPE, "..", 0o777
            tar.addfile(up)
            extra.name, extra.type, extra.linkname = member_name("share/velmarin/zz", dot), tarfile.SYMTYPE, "up/../../.."
        elif evil == "hardlink":
            extra.name, extra.type, extra.linkname = member_name("share/velmarin/hard", dot), tarfile.LNKTYPE, "../outside"
        elif evil == "device":
            extra.name, extra.type, extra.devmajor, extra.devminor = member_name("share/velmarin/null", dot), tarfile.CHRTYPE, 1, 3
        elif evil == "fifo":
            extra.name, extra.type = member_name("share/velmarin/pipe", dot), tarfile.FIFOTYPE
        else:
            extra = None
        if extra is not None:
            extra.size = len(data)
            extra.mode = 0o644
            tar.addfile(extra, io.BytesIO(data) if data else None)
        if pad:
            info = tarfile.TarInfo(member_name("share/velmarin/padding.bin", dot))
            info.size = pad
            info.mode = 0o644
            tar.addfile(info, io.BytesIO(os.urandom(pad)))


def publish(a):
    os.makedirs(a.www, exist_ok=True)
    package = os.path.join(a.www, a.name)
    pack(a.tree, package, a.dot_prefix, a.evil, a.escape, a.pad)
    signed = a.version if a.signed_version is None else a.signed_version
    comment = f"timestamp:{int(time.time())}"
    if signed != "none":
        comment += f" version:{signed}"
    comment += f" file:{a.name}"
    subprocess.run(["minisign", "-S", "-s", a.key, "-m", package, "-x", package + ".minisig", "-t", comment],
                   check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    with open(package + ".minisig", "rb") as f:
        signature = base64.b64encode(f.read()).decode()
    feed = ('{"version": "%s", "notes": %s, "pub_date": "2026-12-01T09:05:00Z", '
            '"platforms": {"linux-x86_64": {"url": "%s/%s", "signature": "%s"}}}') % (
        a.version, "null" if a.notes is None else '"%s"' % a.notes, a.base, a.name, signature)
    tmp = os.path.join(a.www, "latest.json.tmp")
    with open(tmp, "w") as f:
        f.write(feed)
    os.rename(tmp, os.path.join(a.www, "latest.json"))


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    q = sub.add_parser("publish")
    q.add_argument("--tree", required=True)
    q.add_argument("--www", required=True)
    q.add_argument("--base", required=True)
    q.add_argument("--key", required=True)
    q.add_argument("--version", required=True)
    q.add_argument("--signed-version")
    q.add_argument("--notes")
    q.add_argument("--name", default="velmarin-linux-x86_64.tar.gz")
    q.add_argument("--dot-prefix", action="store_true")
    q.add_argument("--evil")
    q.add_argument("--escape")
    q.add_argument("--pad", type=int, default=0)
    a = p.parse_args()
    if a.evil == "absolute" and not (a.escape and os.path.isabs(a.escape)):
        p.error("--evil absolute needs --escape with an absolute path")
    publish(a)


main()
