"""The program as `cmake --install` lays it out for a desktop: the entry that
puts it into the application menu, the icons of the theme, the build-time
icon files, and the command line of the installed program.

Images are read with GdkPixbuf (the desktop's own image reader); the entry is
checked with desktop-file-validate, as a distribution checks one.
"""
import configparser
import os
import pathlib
import subprocess
import tempfile
import unittest

import gi

gi.require_version("GdkPixbuf", "2.0")
# noqa below: the import must follow gi.require_version, which picks the version it loads.
from gi.repository import GdkPixbuf  # noqa: E402

from engine_harness import WAIT_LIMIT  # noqa: E402

BUILD = pathlib.Path(os.environ["VELMARIN_BUILD_DIR"])
ICON_GROUP = [16, 24, 32, 48, 64, 256]


def pixel_size(path):
    image = GdkPixbuf.Pixbuf.new_from_file(str(path))
    return image.get_width(), image.get_height()


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=WAIT_LIMIT, **kwargs)


class Installed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.prefix = pathlib.Path(cls.tmp.name) / "prefix"
        done = run(["cmake", "--install", str(BUILD), "--prefix", str(cls.prefix)])
        assert done.returncode == 0, done.stderr
        cls.entry_path = cls.prefix / "share/applications/velmarin.desktop"

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def entry(self):
        parser = configparser.ConfigParser(interpolation=None)
        parser.optionxform = str
        parser.read(self.entry_path, encoding="utf-8")
        return parser["Desktop Entry"]

    def test_the_entry_is_valid_and_names_the_installed_program_and_icon(self):
        checked = run(["desktop-file-validate", str(self.entry_path)])
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.assertEqual(checked.stdout + checked.stderr, "", "no warnings or hints either")

        entry = self.entry()
        self.assertEqual(entry["Type"], "Application")
        self.assertEqual(entry["Name"], "Torvessan", "the window's title")
        self.assertTrue(entry["Comment"] and "\n" not in entry["Comment"])
        self.assertIn("Finance", entry["Categories"].split(";"))
        # A menu search finds the entry by the product's name (the one the
        # program answers --version with), by what it is, and by the title.
        product = run([str(self.prefix / "bin/velmarin"), "--version"]).stdout.split(" ")[0]
        self.assertEqual(product, "Velmarin")
        keywords = entry["Keywords"].split(";")
        self.assertEqual(keywords[-1], "", "the list ends with a separator")
        for word in (product, "Kalshi", "trading", "bot"):
            self.assertIn(word, keywords)
        self.assertTrue(entry["GenericName"])
        self.assertNotEqual(entry["GenericName"], entry["Name"])
        self.assertIn("Trading", entry["GenericName"])
        self.assertEqual(entry["StartupWMClass"], "Velmarin", "the class the window sets")
        # Exec starts the installed program, and takes no field codes: the
        # program refuses arguments it does not know.
        self.assertEqual(entry["Exec"], "velmarin")
        self.assertTrue(os.access(self.prefix / "bin" / entry["Exec"], os.X_OK))
        for n in ICON_GROUP:
            icon = self.prefix / f"share/icons/hicolor/{n}x{n}/apps/{entry['Icon']}.png"
            with self.subTest(size=n):
                self.assertEqual(pixel_size(icon), (n, n))

    def test_the_build_time_icon_files_hold_their_sizes(self):
        icons = BUILD / "icons"
        for name, size in [("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256)]:
            with self.subTest(name=name):
                self.assertEqual(pixel_size(icons / name), (size, size))
        # Each image of the two containers, taken out and read on its own.
        for name, unpack, sizes in [
            ("icon.ico", ["icotool", "--extract", "--output={out}", "{file}"], ICON_GROUP),
            ("icon.icns", ["icns2png", "--extract", "--output", "{out}", "{file}"], [16, 32, 48, 128, 256, 512]),
        ]:
            with self.subTest(name=name), tempfile.TemporaryDirectory() as out:
                args = [a.format(out=out, file=icons / name) for a in unpack]
                unpacked = run(args)
                self.assertEqual(unpacked.returncode, 0, unpacked.stderr)
                found = sorted(pixel_size(p) for p in pathlib.Path(out).glob("*.png"))
                self.assertEqual(found, [(n, n) for n in sizes])

    def test_the_icon_is_the_mascot_on_a_rounded_tile(self):
        image = GdkPixbuf.Pixbuf.new_from_file(str(self.prefix / "share/icons/hicolor/256x256/apps/velmarin.png"))
        self.assertTrue(image.get_has_alpha())
        pixels, stride = image.get_pixels(), image.get_rowstride()

        def rgba(x, y):
            return tuple(pixels[y * stride + x * 4 : y * stride + x * 4 + 4])

        self.assertEqual(rgba(0, 0)[3], 0, "the tile's corners are rounded off")
        self.assertEqual(rgba(128, 20), (255, 255, 255, 255), "a white tile above the head")
        r, g, b, a = rgba(128, 200)
        self.assertEqual(a, 255)
        self.assertLess(r, 100, "a dark head")
        self.assertGreater(b, g + 60, "a purple one")

    def test_the_installed_program_answers_its_command_line_without_a_window_or_its_data(self):
        home = pathlib.Path(self.tmp.name) / "home"
        home.mkdir()
        # No display, and every folder the program could write to is empty.
        env = {"PATH": os.environ["PATH"], "HOME": str(home), "XDG_DATA_HOME": str(home / "data"),
               "XDG_CONFIG_HOME": str(home / "config"), "XDG_CACHE_HOME": str(home / "cache"),
               "XDG_RUNTIME_DIR": str(home / "run")}
        program = str(self.prefix / "bin/velmarin")
        version = next(line.split("=", 1)[1] for line in (BUILD / "CMakeCache.txt").read_text().splitlines()
                       if line.startswith("CMAKE_PROJECT_VERSION:"))

        answered = run([program, "--version"], env=env)
        self.assertEqual((answered.returncode, answered.stdout, answered.stderr), (0, f"Velmarin {version}\n", ""))
        for flag in ("--help", "-h"):
            with self.subTest(flag=flag):
                helped = run([program, flag], env=env)
                self.assertEqual((helped.returncode, helped.stderr), (0, ""))
                self.assertTrue(helped.stdout.startswith("Usage: velmarin"), helped.stdout)
                for option in ("--version", "--automation", "--headless"):
                    self.assertIn(option, helped.stdout)
        # What a desktop would pass through a field code, or a typing slip.
        for args in (["--verison"], ["%U"], ["--version", "extra"], ["-H"]):
            with self.subTest(args=args):
                refused = run([program, *args], env=env)
                self.assertEqual((refused.returncode, refused.stdout), (2, ""))
                self.assertEqual(refused.stderr.count("\n"), 1, refused.stderr)
                self.assertTrue(refused.stderr.rstrip().endswith("."), refused.stderr)
        self.assertEqual(list(home.iterdir()), [], "nothing written to the home folder")


if __name__ == "__main__":
    unittest.main()
