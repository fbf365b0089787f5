#!/usr/bin/env bash
# Sets up (or updates) both Torvessan bots on a Debian or Ubuntu server with
# systemd. The desktop app unpacks this folder, as root, into a fresh private
# folder /tmp/torvessan-install.XXXXXXXXXX and runs from there (through sudo
# for an SSH user other than root):
#
#   bash /tmp/torvessan-install.XXXXXXXXXX/install.sh --site HOST [--import]
#
# What it leaves on the server:
#   - the service user "torvessan", its data folder /home/torvessan/data
#   - the engine script under /opt/torvessan, the web interface beside it
#   - units "torvessan-live" (127.0.0.1:8787) and "torvessan-paper"
#     (127.0.0.1:8788), enabled and running
#   - Caddy as the HTTPS front: /live and /paper reach the bots' API,
#     /live/ui/ and /paper/ui/ serve the web interface; for a bare address
#     with a certificate of the installer's own in /etc/torvessan/tls
#     (a name gets one from a public authority through Caddy)
#   - the bots' bearer token, root-only, and their address in /etc/torvessan
#
# What it tells the app, one line each (the app reads the last of each):
#   TORVESSAN_URL=https://HOST      TORVESSAN_TOKEN=...      TORVESSAN_HTTPS=1|0
#   TORVESSAN_CERT=base64 of the certificate's DER (a bare address only)
#   TORVESSAN_SERVICES_STOPPED      TORVESSAN_SERVICES_STARTED
#   TORVESSAN_INTERRUPTED=what it was doing when the server's time limit ended it
#   ERROR: one sentence             (then a non-zero exit)
#
# Running it again updates the program and keeps the accounts and the token.
#
# What it refuses, with an ERROR line and before it changes anything: an
# account "torvessan" that isn't a service account of its own (a login
# shell, uid 0, other groups), a drop-in beside the bots' units, and a
# Caddyfile that serves sites it didn't write. Later, before it takes the
# bots' home over: a file there of another account's, or one with a name
# outside it.
#
# For tests, TORVESSAN_SYSROOT prefixes every system file it writes (/etc,
# /opt), TORVESSAN_LIVE_PORT and TORVESSAN_PAPER_PORT move the bots' ports,
# and TORVESSAN_SETTLE_SECONDS shortens the wait before it checks that the
# bots stayed up; package installs and systemctl come from PATH.
set -uo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
sysroot="${TORVESSAN_SYSROOT:-}"
settle="${TORVESSAN_SETTLE_SECONDS:-3}"

service_user=torvessan
home_dir=/home/torvessan
data_dir=/home/torvessan/data
prefix="$sysroot/opt/torvessan"
etc_dir="$sysroot/etc/torvessan"
unit_dir="$sysroot/etc/systemd/system"
caddy_dir="$sysroot/etc/caddy"
caddyfile="$caddy_dir/Caddyfile"
live_port="${TORVESSAN_LIVE_PORT:-8787}"
paper_port="${TORVESSAN_PAPER_PORT:-8788}"

fail() {
  echo "ERROR: $*"
  exit 1
}
# What the installer is doing, for the line it leaves when the server's time
# limit for the install ends it (below).
doing="starting"
step() {
  doing="$*"
  echo "==> $*"
}

# The app may lose its link to the server half-way: what the installer
# prints then goes nowhere, and it carries on to its end, so the server is
# left as one run of it leaves it and the app asks the server afterwards
# where the bots run.
trap '' PIPE
# The server's time limit for the install (the app runs it under timeout)
# ends the installer between its steps; the line says at which. The package
# manager is out of the limit's reach (see the packages below).
trap 'echo "TORVESSAN_INTERRUPTED=$doing"; exit 1' TERM

# The data folder belongs to the service user, so any name in it may be a
# link that user planted to a file of root's. Everything inside it is
# therefore done as that user, who can only harm its own files.
as_service_user() { (cd / && runuser -u "$service_user" -- "$@"); }

# Makes NAME in the data folder a file of the service user's with mode 600,
# keeping what it holds; a link at that name is removed, never followed.
private_file() {
  # shellcheck disable=SC2016 # the inner sh expands "$1", the file's name
  as_service_user sh -c 'f="$1"; if [ -L "$f" ]; then rm -f "$f"; fi; umask 077; [ -e "$f" ] || : >"$f"; chmod 600 "$f"' \
    sh "$data_dir/$1"
}

# Replaces NAME in the data folder with a file of the service user's, mode
# 600, holding the standard input.
write_private_file() {
  # shellcheck disable=SC2016 # the inner sh expands "$1", the file's name
  as_service_user sh -c 'f="$1"; rm -f "$f" && umask 077 && cat >"$f" && chmod 600 "$f"' sh "$data_dir/$1"
}

# Writes the standard input to PATH, a file of root's, with MODE: through a
# new file beside it that then takes PATH's place, so whatever was at PATH (a
# link included) is replaced, never written through.
write_root_file() {
  local path="$1" mode="$2" tmp
  tmp="$(mktemp "$path.XXXXXXXX")" || return 1
  if cat >"$tmp" && chmod "$mode" "$tmp" && mv -fT "$tmp" "$path"; then
    return 0
  fi
  rm -f "$tmp"
  return 1
}

# Whether the installer may write the web server's main configuration: there
# is none, it wrote it itself, it serves nothing (comments and blank lines
# only), or it is the one the caddy package came with, untouched. Any other
# serves a site of the user's, which replacing it would take offline.
caddyfile_is_free() {
  local packaged
  [ -e "$caddyfile" ] || [ -L "$caddyfile" ] || return 0
  [ -f "$caddyfile" ] && ! [ -L "$caddyfile" ] || return 1
  grep -q '^# Written by the Torvessan installer' "$caddyfile" && return 0
  grep -qv '^[[:space:]]*\(#.*\)\{0,1\}$' "$caddyfile" || return 0
  # shellcheck disable=SC2016 # dpkg-query's own field, not the shell's
  packaged="$(dpkg-query -W -f='${Conffiles}\n' caddy 2>/dev/null | awk '$1 == "/etc/caddy/Caddyfile" { print $2 }')"
  [ -n "$packaged" ] && [ "$(md5sum <"$caddyfile" | cut -d' ' -f1)" = "$packaged" ]
}

caddy_taken() {
  fail "$caddyfile is a web configuration the installer didn't write, and replacing it would take the sites it serves offline, so nothing was changed; move those sites to a server of their own (or empty the file), then install again."
}

# ---- arguments -------------------------------------------------------------
site=""
import=0
while (($#)); do
  case "$1" in
    --site)
      [ $# -ge 2 ] || fail "the installer was started without the server's address."
      site="$2"
      shift 2
      ;;
    --import)
      import=1
      shift
      ;;
    *) fail "the installer doesn't know the option '$1'." ;;
  esac
done
[ -n "$site" ] || fail "the installer was started without the server's address."
# The site goes into the web server's configuration: letters, digits, "-"
# and "." only, as the app itself allows.
[[ "$site" =~ ^[A-Za-z0-9][A-Za-z0-9.-]*$ ]] || fail "'$site' doesn't look like a server address."

# ---- the server ------------------------------------------------------------
if [ "$(id -u)" != 0 ]; then
  if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
    again=(--site "$site")
    if ((import)); then again+=(--import); fi
    exec sudo -n -E bash "$0" "${again[@]}"
  fi
  fail "the installer has to run as root: log in as root, or as a user that may use sudo without a password."
fi

if [ -r /etc/os-release ]; then
  # shellcheck source=/dev/null # the server's own file, read where it runs
  os_ids="$(. /etc/os-release && echo " ${ID:-} ${ID_LIKE:-} ")"
else
  os_ids=""
fi
case "$os_ids" in
  *" debian "* | *" ubuntu "*) ;;
  *) fail "this server isn't Debian or Ubuntu, which the installer needs." ;;
esac
command -v systemctl >/dev/null 2>&1 || fail "this server has no systemd, which the installer needs."
[ -f "$here/app/sarnith.py" ] || fail "the upload is incomplete: app/sarnith.py is missing."

version="unknown"
[ -f "$here/app/VERSION" ] && version="$(tr -d '\r\n' <"$here/app/VERSION")"
step "Installing Torvessan $version for https://$site"

# ---- what must be the program's own ----------------------------------------
# Checked before anything changes. The bots run as the service account from
# units the installer writes, behind a web configuration it writes: an
# account, a drop-in or a configuration that someone else made would run
# them as root, hand their data to another account or take a site offline.
if entry="$(getent passwd "$service_user")"; then
  IFS=: read -r _ _ account_uid account_gid _ _ account_shell <<<"$entry"
  why=""
  if [ "$account_uid" = 0 ]; then
    why="it has uid 0, root's"
  else
    case "$account_shell" in
      /usr/sbin/nologin | /sbin/nologin | /bin/false | /usr/bin/false) ;;
      *) why="it has the login shell $account_shell" ;;
    esac
  fi
  if [ -z "$why" ]; then
    group_entry="$(getent group "$account_gid")"
    if [ "${group_entry%%:*}" != "$service_user" ]; then
      why="its group is '${group_entry%%:*}', not its own"
    elif [ -n "${group_entry##*:}" ]; then
      why="other accounts are in its group: ${group_entry##*:}"
    fi
  fi
  if [ -z "$why" ]; then
    others=""
    for g in $(id -G "$service_user"); do
      [ "$g" = "$account_gid" ] || others="$others${others:+, }$(getent group "$g" | cut -d: -f1)"
    done
    [ -z "$others" ] || why="it is in other groups too: $others"
  fi
  [ -z "$why" ] || fail "the server already has an account '$service_user' that isn't the bots' own ($why), so nothing was changed; remove or rename that account, then install again."
fi
for mode in live paper ""; do
  for dropins in "$unit_dir/torvessan-$mode.service.d" "$sysroot/run/systemd/system/torvessan-$mode.service.d"; do
    { [ -e "$dropins" ] || [ -L "$dropins" ]; } || continue
    planted="$dropins"
    if [ -d "$dropins" ] && ! [ -L "$dropins" ]; then
      planted="$(find "$dropins" -mindepth 1 -print -quit 2>/dev/null)"
    fi
    [ -z "$planted" ] ||
      fail "$planted changes how the bots' services run and the installer didn't write it, so nothing was changed; remove it, then install again."
  done
done
caddyfile_is_free || caddy_taken

# ---- packages --------------------------------------------------------------
need=()
command -v python3 >/dev/null 2>&1 || need+=(python3)
command -v caddy >/dev/null 2>&1 || need+=(caddy)
command -v curl >/dev/null 2>&1 || need+=(curl)
command -v openssl >/dev/null 2>&1 || need+=(openssl)
if ((${#need[@]})); then
  step "Installing packages: ${need[*]}"
  doing="installing packages"
  export DEBIAN_FRONTEND=noninteractive
  # In a session of their own, so the install's time limit never signals
  # apt-get or dpkg half-way through a package: they finish, and the
  # server's packages are never left half-configured.
  setsid -w apt-get update -qq || fail "couldn't reach the server's package mirror (apt-get update failed)."
  setsid -w apt-get install -y -qq --no-install-recommends "${need[@]}" ||
    fail "couldn't install ${need[*]} from the distribution's packages."
fi

# ---- service user and data folder ------------------------------------------
step "Preparing the service user and the data folder"
if ! id -u "$service_user" >/dev/null 2>&1; then
  useradd --system --home-dir "$home_dir" --create-home --shell /usr/sbin/nologin "$service_user" ||
    fail "couldn't create the service user '$service_user'."
fi
[ -L "$home_dir" ] && fail "$home_dir is a link; the installer keeps the bots' home only in a real folder."
[ -L "$data_dir" ] && fail "$data_dir is a link; the installer keeps the bots' accounts only in a real folder."
# The bots' home holds only what the service user made (or root, for the
# folders themselves): a file of another account's, or one with a name
# outside the home, would keep the bots' data within that account's reach.
service_uid="$(id -u "$service_user")" || fail "couldn't find the service user '$service_user'."
stray="$(find "$home_dir" ! -uid 0 ! -uid "$service_uid" -printf '%U\t%p\n' -quit 2>/dev/null)"
if [ -n "$stray" ]; then
  fail "${stray#*$'\t'} belongs to another account (uid ${stray%%$'\t'*}), not to '$service_user', so the installer didn't take it over; move it out of $home_dir, then install again."
fi
while IFS= read -r -d '' linked; do
  names="$(stat -c %h -- "$linked")"
  [ "$(find "$home_dir" -samefile "$linked" 2>/dev/null | wc -l)" -ge "$names" ] ||
    fail "$linked has $names names on the server (hard links), so another account could reach the bots' data through one of them; move it out of $home_dir, then install again."
done < <(find "$home_dir" ! -type d -links +1 -print0 2>/dev/null)
chown -h "$service_user:$service_user" "$home_dir" || fail "couldn't give $home_dir to '$service_user'."
chmod 750 "$home_dir"
if [ -e "$data_dir" ]; then
  chown -h "$service_user:$service_user" "$data_dir" || fail "couldn't give $data_dir to '$service_user'."
else
  as_service_user mkdir "$data_dir" || fail "couldn't create $data_dir."
fi
as_service_user chmod 700 "$data_dir"
# What the bots keep there is theirs alone.
as_service_user chmod -R go-rwx "$data_dir" 2>/dev/null

# ---- stop what runs --------------------------------------------------------
running=()
for unit in torvessan-live torvessan-paper; do
  systemctl is-active --quiet "$unit" 2>/dev/null && running+=("$unit")
done
if ((${#running[@]})); then
  step "Stopping the running bots"
  systemctl stop "${running[@]}" >/dev/null 2>&1
  for unit in "${running[@]}"; do
    if systemctl is-active --quiet "$unit"; then
      echo "TORVESSAN_SERVICES_STOPPED"
      fail "the bot '$unit' on the server would not stop, so the program wasn't updated."
    fi
  done
  echo "TORVESSAN_SERVICES_STOPPED"
fi

# ---- program ---------------------------------------------------------------
step "Installing the program"
mkdir -p "$prefix" "$etc_dir" "$unit_dir" || fail "couldn't create the program folders."
rm -rf "$prefix/app.new" "$prefix/webui.new"
mkdir -p "$prefix/app.new"
cp "$here/app/sarnith.py" "$prefix/app.new/sarnith.py" || fail "couldn't copy the engine script."
printf '%s' "$version" >"$prefix/app.new/VERSION"
if [ -d "$here/webui" ]; then
  cp -R "$here/webui" "$prefix/webui.new" || fail "couldn't copy the web interface."
else
  echo "    this upload carries no web interface; /live/ui/ and /paper/ui/ stay empty"
  mkdir -p "$prefix/webui.new"
fi
rm -rf "$prefix/app" "$prefix/webui"
mv "$prefix/app.new" "$prefix/app" || fail "couldn't put the program in place under $prefix."
mv "$prefix/webui.new" "$prefix/webui" || fail "couldn't put the program in place under $prefix."
chmod -R a+rX,go-w "$prefix"

write_root_file "$prefix/run-bot.sh" 755 <<EOF || fail "couldn't write $prefix/run-bot.sh."
#!/usr/bin/env bash
# Started by the units torvessan-live and torvessan-paper as '$service_user'.
set -u
cd "$data_dir" || exit 1
mode="\$1"
if [ "\$mode" = live ]; then
  exec >>bot.log 2>&1
  exec python3 "$prefix/app/sarnith.py" --platform kalshi --sports-mode --api-port $live_port \\
    --data-dir "$data_dir" --db sarnith_signals.db --state sarnith_state.json --start-paused --disable-harvest \\
    --app-data-dir "$data_dir" --allow-origin "https://$site"
fi
exec >>paper-bot.log 2>&1
balance=()
if [ -f paper_balance ]; then
  amount="\$(tr -d ' \t\r\n' <paper_balance)"
  if [[ "\$amount" =~ ^[+]?[0-9]*\.?[0-9]+([eE][+-]?[0-9]+)?\$ ]] && python3 -c 'import math,sys; v=float(sys.argv[1]); sys.exit(0 if v > 0 and math.isfinite(v) else 1)' "\$amount"; then
    balance=(--balance "\$amount")
  fi
fi
exec python3 "$prefix/app/sarnith.py" --platform kalshi --sports-mode --api-port $paper_port \\
  --data-dir "$data_dir" --db sarnith_paper_signals.db --state sarnith_paper_state.json --start-paused \\
  --disable-harvest --app-data-dir "$data_dir" --allow-origin "https://$site" --dry-run "\${balance[@]}"
EOF

# ---- accounts carried over -------------------------------------------------
allowed=" sarnith_paper_signals.db sarnith_paper_signals.db-wal sarnith_paper_signals.db-shm sarnith_signals.db
 sarnith_signals.db-wal sarnith_signals.db-shm sarnith_paper_state.json sarnith_state.json sarnith_paper_config.json
 sarnith_config.json paper_balance credentials.json configured "
if [ "$import" = 1 ] && [ -d "$here/import" ]; then
  step "Taking over the accounts from the computer"
  stamp="$(date +%s)"
  # Moves a data-folder file aside as "<name>.bak-<stamp>"; a backup never
  # replaces another, so when that name is taken (a second install within
  # the same second) the first free "<name>.bak-<stamp>.<n>" is used.
  move_to_backup() {
    local target="$data_dir/$1.bak-$stamp" n=1
    while [ -e "$target" ] || [ -L "$target" ]; do
      target="$data_dir/$1.bak-$stamp.$n"
      n=$((n + 1))
    done
    as_service_user mv -fT "$data_dir/$1" "$target"
  }
  # A database arrives with exactly the companions it had at home; stale
  # ones on the server would be replayed into it.
  for db in sarnith_paper_signals.db sarnith_signals.db; do
    [ -e "$here/import/$db" ] || continue
    for companion in "$db-wal" "$db-shm"; do
      if [ ! -e "$here/import/$companion" ] && { [ -e "$data_dir/$companion" ] || [ -L "$data_dir/$companion" ]; }; then
        move_to_backup "$companion"
      fi
    done
  done
  for src in "$here/import"/* "$here/import"/.[!.]*; do
    [ -e "$src" ] || continue
    name="$(basename "$src")"
    case "$allowed" in
      *[[:space:]]"$name"[[:space:]]*) ;;
      *)
        echo "    skipped '$name': not an account file"
        continue
        ;;
    esac
    [ -L "$src" ] && continue
    if [ -e "$data_dir/$name" ] || [ -L "$data_dir/$name" ]; then
      move_to_backup "$name"
    fi
    if [ -d "$src" ]; then
      # Root reads the upload, the service user writes its own copy.
      tar -C "$here/import" -cf - "$name" |
        as_service_user tar -C "$data_dir" -xf - --no-same-owner --no-same-permissions ||
        fail "couldn't take over $name."
      as_service_user chmod -R go-rwx "$data_dir/$name"
    else
      write_private_file "$name" <"$src" || fail "couldn't take over $name."
    fi
    echo "    took over $name"
  done
fi
for marker in .sarnith_paper_pick_strategy .sarnith_pick_strategy; do
  private_file "$marker"
done

# ---- token -----------------------------------------------------------------
# Kept from an earlier install, so the app and any phone link stay valid.
token=""
[ -s "$etc_dir/token" ] && token="$(tr -d ' \t\r\n' <"$etc_dir/token")"
if ! [[ "$token" =~ ^[A-Za-z0-9_-]{32,}$ ]]; then
  token="$(python3 -c 'import secrets; print(secrets.token_urlsafe(32))')" || fail "couldn't make the bots' token."
fi
{
  printf '%s\n' "$token" | write_root_file "$etc_dir/token" 600 &&
    printf 'SARNITH_API_TOKEN=%s\n' "$token" | write_root_file "$etc_dir/bots.env" 600
} || fail "couldn't store the bots' token."
printf '%s' "$token" | write_private_file api_token || fail "couldn't store the bots' token."
# The bots' address, beside their token: an app that lost its link during
# the install reads both back from here.
printf 'https://%s\n' "$site" | write_root_file "$etc_dir/url" 644 || fail "couldn't store the bots' address."

# ---- units -----------------------------------------------------------------
step "Writing the bot services"
for mode in live paper; do
  if [ "$mode" = live ]; then what="live bot"; log=bot.log; else what="simulation bot"; log=paper-bot.log; fi
  write_root_file "$unit_dir/torvessan-$mode.service" 644 <<EOF || fail "couldn't write the bot service torvessan-$mode."
[Unit]
Description=Torvessan $what
After=network-online.target
Wants=network-online.target

[Service]
Type=simple
User=$service_user
Group=$service_user
WorkingDirectory=$data_dir
Environment=HOME=$home_dir
EnvironmentFile=$etc_dir/bots.env
ExecStart=$prefix/run-bot.sh $mode
Restart=on-failure
RestartSec=5
# Room for many connections beside the account's files: the engine drops the
# oldest waiting connection before its files run out, not at 1024.
LimitNOFILE=16384
UMask=0077
NoNewPrivileges=yes
PrivateTmp=yes
ProtectSystem=full

[Install]
WantedBy=multi-user.target
EOF
  private_file "$log"
done
systemctl daemon-reload || fail "systemd didn't take the bot services (daemon-reload failed)."

# ---- HTTPS front -----------------------------------------------------------
step "Setting up HTTPS for $site"
https_ok=0
tls_line=""
sni_line=""
certificate=""
if [[ "$site" =~ ^[0-9.]+$ ]]; then
  # No public authority certifies a bare address, so the installer makes the
  # certificate itself and reports it over this SSH connection, whose host
  # key the user accepted; the app then accepts exactly this certificate for
  # this address. It is kept across installs (the app and a phone that
  # accepted it keep working) and made again only for another address, or
  # when it would end within 30 days. 825 days is the longest a phone's
  # browser takes from a server.
  tls_dir="$etc_dir/tls"
  certificate="$tls_dir/server.crt"
  key="$tls_dir/server.key"
  mkdir -p "$tls_dir" || fail "couldn't create $tls_dir."
  if ! [ -s "$certificate" ] || ! [ -s "$key" ] || [ "$(cat "$tls_dir/address" 2>/dev/null)" != "$site" ] ||
    ! openssl x509 -in "$certificate" -noout -checkend 2592000 >/dev/null 2>&1; then
    step "Making the server's certificate for $site"
    rm -f "$certificate.new" "$key.new"
    (umask 077 && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 825 \
      -subj "/CN=$site" -addext "subjectAltName=IP:$site" -addext "basicConstraints=critical,CA:FALSE" \
      -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=serverAuth" \
      -keyout "$key.new" -out "$certificate.new" >/dev/null 2>&1) ||
      fail "couldn't make the server's certificate (openssl req failed)."
    if ! { mv -f "$key.new" "$key" && mv -f "$certificate.new" "$certificate" &&
      printf '%s' "$site" | write_root_file "$tls_dir/address" 644; }; then
      fail "couldn't keep the server's certificate in $tls_dir."
    fi
  fi
  # The web server reads the key as its own user where it has one.
  if getent group caddy >/dev/null 2>&1; then
    chgrp caddy "$tls_dir" "$key" && chmod 750 "$tls_dir" && chmod 640 "$key"
  else
    chmod 700 "$tls_dir" && chmod 600 "$key"
  fi
  chmod 644 "$certificate"
  tls_line="	tls $certificate $key"
  # A client sends no server name for an address; where the address reaches
  # the server through the hosting company's NAT, the connection's own
  # address is not it either, so the web server is told which one is meant.
  sni_line="	default_sni $site"
fi
# The caddy package, if it came just now, brought a configuration of its
# own; anything else that appeared meanwhile is still not replaced.
caddyfile_is_free || caddy_taken
mkdir -p "$caddy_dir"
if [ -f "$caddyfile" ] && ! grep -q '^# Written by the Torvessan installer' "$caddyfile"; then
  [ -e "$caddyfile.before-torvessan" ] || cp "$caddyfile" "$caddyfile.before-torvessan"
fi
# The admin endpoint is off: on 127.0.0.1:2019 any account on the server
# could read this configuration and load one that sends the bots' requests,
# bearer token and all, elsewhere. Without it a new configuration takes
# effect by a restart (Debian's reload goes through the endpoint).
# The page is never framed by another site: it keeps the bots' token.
caddy_new="$(mktemp "$caddyfile.XXXXXXXX")" || fail "couldn't write the web server's configuration in $caddy_dir."
cat >"$caddy_new" <<EOF
# Written by the Torvessan installer; running it again rewrites this file.
{
	admin off
	skip_install_trust
$sni_line
}

https://$site {
$tls_line
	encode gzip
	@page path /live/ui /live/ui/* /paper/ui /paper/ui/*
	header @page {
		Content-Security-Policy "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"
		X-Frame-Options DENY
	}
	redir /live/ui /live/ui/ 308
	redir /paper/ui /paper/ui/ 308
	handle_path /live/ui/* {
		root * $prefix/webui
		file_server
	}
	handle_path /paper/ui/* {
		root * $prefix/webui
		file_server
	}
	handle_path /live/* {
		reverse_proxy 127.0.0.1:$live_port
	}
	handle_path /paper/* {
		reverse_proxy 127.0.0.1:$paper_port
	}
	handle {
		respond 404
	}
}
EOF
chmod 644 "$caddy_new"
if ! caddy validate --adapter caddyfile --config "$caddy_new" >/dev/null 2>&1; then
  rm -f "$caddy_new"
  fail "the web server's configuration for '$site' didn't validate."
fi
mv -fT "$caddy_new" "$caddyfile" || fail "couldn't put the web server's configuration in place as $caddyfile."
systemctl enable caddy >/dev/null 2>&1
systemctl restart caddy >/dev/null 2>&1 ||
  fail "the web server (caddy) didn't start; another program may be using port 443."

# ---- start -----------------------------------------------------------------
step "Starting the bots"
systemctl enable --now torvessan-live torvessan-paper >/dev/null 2>&1 ||
  fail "the bot services didn't start (see: journalctl -u torvessan-live -u torvessan-paper)."
echo "TORVESSAN_SERVICES_STARTED"
echo "TORVESSAN_URL=https://$site"
echo "TORVESSAN_TOKEN=$token"
if [ -n "$certificate" ]; then
  echo "TORVESSAN_CERT=$(openssl x509 -in "$certificate" -outform der | base64 -w0)"
fi
sleep "$settle"
for mode in live paper; do
  systemctl is-active --quiet "torvessan-$mode" ||
    fail "the bot 'torvessan-$mode' stopped right after it started (see: journalctl -u torvessan-$mode)."
done

# Works means the front answers with the certificate the app is told of:
# its own for a bare address, a public authority's for a name.
trust=()
[ -n "$certificate" ] && trust=(--cacert "$certificate")
for _ in 1 2 3 4 5 6; do
  if curl -sS -o /dev/null --max-time 10 "${trust[@]}" "https://$site/live/ui/" 2>/dev/null; then
    https_ok=1
    break
  fi
  sleep 5
done
echo "TORVESSAN_HTTPS=$https_ok"
if [ "$https_ok" = 1 ]; then
  step "Done: https://$site/live/ui/ and https://$site/paper/ui/"
elif [ -n "$certificate" ]; then
  step "Done, but https://$site/ didn't answer from the server itself yet."
else
  step "Done. The certificate for $site can take a few minutes to arrive."
fi
exit 0
