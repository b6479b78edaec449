"""The Windows program from its zip, under Wine on a virtual X server, clicked through as a user would.

usage: window_under_wine.py ZIP STATEMENT.xls EXPECTED.json SCREENSHOT_DIR [NATIVE_CLI]

Unpacks the zip, starts settlement-merge.exe in its folder (as Explorer does) in a fresh Wine prefix
and drives it with xdotool: 选择文件, the path of a statement in a folder named in Chinese pasted into
Wine's file dialog (through the X clipboard, with xclip), 确定, the message boxes; then a file on the desktop that is not a workbook,
given without its folder, so that only a dialog opened in the desktop folder finds it; the desktop's
修改后.xls itself, which 合并失败 must leave byte for byte; a drag at the
corner that must not resize; then the close button of the title bar. Once at 96 and once at 144 DPI (150 %). The result on the Wine desktop is
read back by xlrd and compared with the expected rows and, given NATIVE_CLI, with the native merge.
Screenshots go to SCREENSHOT_DIR.
"""

import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import read_back  # noqa: E402

TITLE = "期货结算单合并工具"
DIALOG_TITLE = "QFileDialog.getOpenFileName()"
CLIENT = (680, 480)
CHOOSE_BUTTON = (380 + 50, 410 + 20)  # centres of 选择文件 and 确定, client coordinates at 96 DPI
OK_BUTTON = (510 + 50, 410 + 20)
NOT_A_WORKBOOK = "不是工作簿.xls"
STATEMENT_FOLDERS = ("结算单 二〇二六年", "十二月")
STATEMENT_NAME = "交易结算单 12月18日.xls"
PICTURE = (110, 50, 441, 331)  # the label's place and size in the client at 96 DPI
PATIENCE = 60


class Failure(Exception):
    pass


def run(*args, env=None, check=True, timeout=120):
    result = subprocess.run(args, env=env, capture_output=True, timeout=timeout)
    if check and result.returncode != 0:
        raise Failure(f"{args[0]} failed ({result.returncode}): {result.stderr.decode(errors='replace')}")
    return result.stdout.decode(errors="replace")


class Desktop:
    """An Xvfb display and a Wine prefix with a real Desktop folder and a CJK font for Wine's dialogs."""

    def __init__(self, work, dpi, shots):
        self.work = work
        self.failure_shot = os.path.join(shots, f"failure-{dpi}dpi.png")
        self.prefix = os.path.join(work, f"prefix-{dpi}")
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1600x1200x24", "-nolisten", "tcp"],
            pass_fds=[write_fd], stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            display = f.readline().strip()
        if not display:
            raise Failure("Xvfb did not start")
        self.env = dict(os.environ, DISPLAY=":" + display, WINEPREFIX=self.prefix, WINEARCH="win64",
                        WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=", LC_ALL="C.UTF-8")
        self.env.pop("WAYLAND_DISPLAY", None)
        run("wineboot", "-i", env=self.env, timeout=300)
        users = os.path.join(self.prefix, "drive_c", "users")
        for user in os.listdir(users):
            for entry in os.listdir(os.path.join(users, user)):
                path = os.path.join(users, user, entry)
                if os.path.islink(path):
                    os.remove(path)
                    os.mkdir(path)
        reg = os.path.join(work, f"settings-{dpi}.reg")
        font = "Noto Sans CJK SC"
        with open(reg, "w", encoding="utf-16") as f:
            f.write("Windows Registry Editor Version 5.00\n\n"
                    # Wine draws the title bars itself: there is no window manager on this display.
                    "[HKEY_CURRENT_USER\\Software\\Wine\\X11 Driver]\n\"Decorated\"=\"N\"\n\n"
                    f"[HKEY_CURRENT_USER\\Control Panel\\Desktop]\n\"LogPixels\"=dword:{dpi:08x}\n\n"
                    "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Hardware Profiles\\Current\\Software\\Fonts]\n"
                    f"\"LogPixels\"=dword:{dpi:08x}\n\n"
                    # Chinese names in Wine's own dialogs, as a Chinese Windows shows them.
                    "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\FontSubstitutes]\n"
                    f"\"MS Shell Dlg\"=\"{font}\"\n\"MS Shell Dlg 2\"=\"{font}\"\n")
        run("wine", "regedit", "/S", reg, env=self.env)
        run("wineserver", "-w", env=self.env, timeout=120)
        user = os.listdir(users)[0]
        self.desktop = os.path.join(users, user, "Desktop")
        # The title bars' buttons are drawn with Marlett, which every Windows has; this Wine finds
        # it only in the prefix.
        marlett = "/usr/share/wine/fonts/marlett.ttf"
        if os.path.exists(marlett):
            shutil.copy(marlett, os.path.join(self.prefix, "drive_c", "windows", "Fonts"))

    def close(self):
        subprocess.run(["wineserver", "-k"], env=self.env, capture_output=True)
        self.xvfb.kill()
        self.xvfb.wait()

    def xdotool(self, *args):
        return run("xdotool", *args, env=self.env, check=False)

    def find(self, title, program=None, patience=PATIENCE):
        deadline = time.time() + patience
        while time.time() < deadline:
            if program and program.poll() is not None:
                raise Failure(f"the program ended with status {program.returncode} before showing {title}")
            ids = self.xdotool("search", "--onlyvisible", "--name", "^" + re.escape(title) + "$").split()
            if ids:
                return ids[-1]
            time.sleep(0.2)
        self.screenshot("root", self.failure_shot)
        windows = run("xwininfo", "-root", "-tree", env=self.env, check=False)
        raise Failure(f"no window titled {title} (screenshot: {self.failure_shot}); the display's windows:\n"
                      + windows)

    def closes(self, title, patience):
        deadline = time.time() + patience
        while time.time() < deadline:
            if not self.xdotool("search", "--onlyvisible", "--name", "^" + re.escape(title) + "$").split():
                return True
            time.sleep(0.2)
        return False

    def gone(self, title):
        if not self.closes(title, PATIENCE):
            self.screenshot("root", self.failure_shot)
            raise Failure(f"the window titled {title} stays open (screenshot: {self.failure_shot})")

    def geometry(self, window):
        out = self.xdotool("getwindowgeometry", "--shell", window)
        values = dict(line.split("=", 1) for line in out.split() if "=" in line)
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])

    def click(self, x, y):
        self.xdotool("mousemove", "--sync", str(x), str(y))
        time.sleep(0.2)
        self.xdotool("click", "1")
        time.sleep(0.3)

    def keys(self, *names):
        for name in names:
            self.xdotool("key", name)
            time.sleep(0.1)

    def set_clipboard(self, text):
        # xclip stays behind to serve the selection: it must not hold our pipes.
        subprocess.run(["xclip", "-selection", "clipboard", "-i"], input=text.encode(), env=self.env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, timeout=30)

    def clipboard(self):
        result = subprocess.run(["xclip", "-selection", "clipboard", "-o"], env=self.env,
                                capture_output=True, timeout=30)
        return result.stdout.decode(errors="replace") if result.returncode == 0 else None

    def paste(self, text):
        """Puts `text` into the field that has the keyboard in place of what it holds, through the X
        clipboard, and tells whether the field then holds exactly that (copied back out of it)."""
        self.set_clipboard(text)
        self.keys("End", "shift+Home", "ctrl+v")
        self.set_clipboard("(not copied)")  # a copy that did not happen does not pass for one
        self.keys("End", "shift+Home", "ctrl+c")
        time.sleep(0.2)
        return self.clipboard() == text

    def screenshot(self, window, path):
        run("import", "-window", window, path, env=self.env)

    def pixels(self, window):
        """The window's pixels as rows of (r, g, b)."""
        ppm = subprocess.run(["import", "-window", window, "-depth", "8", "ppm:-"], env=self.env,
                             capture_output=True, check=True).stdout
        header = ppm.split(maxsplit=4)
        width, height = int(header[1]), int(header[2])
        data = header[4]
        return [[tuple(data[(y * width + x) * 3:(y * width + x) * 3 + 3]) for x in range(width)]
                for y in range(height)]


def picture_rect(pixels):
    """The picture's rectangle: from the window's centre, which lies in it, out to where the window
    background (the colour of the bottom-left client corner region) begins."""
    height, width = len(pixels), len(pixels[0])
    cx, cy = width // 2, height // 2
    background = pixels[height - 12][12]

    def edge(x, y, dx, dy):
        run = 0
        while 0 <= x + dx < width and 0 <= y + dy < height:
            x, y = x + dx, y + dy
            run = run + 1 if pixels[y][x] == background else 0
            if run == 3:
                return x - 3 * dx, y - 3 * dy
        return x, y

    left, right = edge(cx, cy, -1, 0)[0], edge(cx, cy, 1, 0)[0]
    top, bottom = edge(cx, cy, 0, -1)[1], edge(cx, cy, 0, 1)[1]
    return left, top, right - left + 1, bottom - top + 1


def client_rect(window_size, picture, scale):
    """The client area inside Wine's frame, placed by the picture (110, 50 in the client); the frame
    is as wide at the bottom as at the sides."""
    w, h = window_size
    left = picture[0] - round(PICTURE[0] * scale)
    top = picture[1] - round(PICTURE[1] * scale)
    return left, top, w - 2 * left, h - top - left


PACKAGE_FILES = {"settlement-merge.exe", "settlement-merge-cli.exe", "icon.ico", "P1000775.JPG",
                 "使用说明.txt", "LICENSE.txt", "Qt-LGPL-3.0.txt", "GPL-3.0.txt", "Qt-说明.txt"}
# What a bare Windows has: the exe must bring everything else (no MinGW runtime, no Qt DLLs).
SYSTEM_DLLS = {"advapi32", "comdlg32", "dwmapi", "gdi32", "imm32", "kernel32", "msvcrt", "netapi32",
               "ole32", "oleaut32", "shell32", "user32", "userenv", "uxtheme", "version", "winmm",
               "ws2_32", "wtsapi32"}
RT_GROUP_ICON, RT_VERSION = 14, 16


def pe_facts(path):
    """The subsystem and the resource types of a PE file."""
    data = open(path, "rb").read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise Failure(f"{path} is not a PE file")
    sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
    optional = pe + 24
    subsystem = struct.unpack_from("<H", data, optional + 68)[0]
    resource_rva = struct.unpack_from("<I", data, optional + 112 + 2 * 8)[0]  # PE32+ directory 2
    types = set()
    for i in range(sections):
        header = optional + optional_size + 40 * i
        size, rva, _, raw = struct.unpack_from("<IIII", data, header + 8)
        if rva <= resource_rva < rva + size:
            root = raw + resource_rva - rva
            named, ids = struct.unpack_from("<HH", data, root + 12)
            for e in range(named + ids):
                types.add(struct.unpack_from("<I", data, root + 16 + 8 * e)[0])
    return subsystem, types


def check_package(unpacked, zip_path):
    entries = os.listdir(unpacked)
    version = re.search(r"settlement-merge-([0-9.]+)-windows-x64\.zip$", zip_path)
    if not version or entries != [f"settlement-merge-{version.group(1)}"]:
        raise Failure(f"the zip holds {entries}, not one folder named after its version")
    folder = os.path.join(unpacked, entries[0])
    if set(os.listdir(folder)) != PACKAGE_FILES:
        raise Failure(f"the folder holds {sorted(os.listdir(folder))}, expected {sorted(PACKAGE_FILES)}")
    for exe, subsystem in (("settlement-merge.exe", 2), ("settlement-merge-cli.exe", 3)):
        path = os.path.join(folder, exe)
        got, types = pe_facts(path)
        if got != subsystem:
            raise Failure(f"{exe} has subsystem {got}, expected {subsystem} (2: GUI, 3: console)")
        dlls = {d.lower().removesuffix(".dll") for d in
                re.findall(r"DLL Name: (\S+)", run("x86_64-w64-mingw32-objdump", "-p", path))}
        if dlls - SYSTEM_DLLS:
            raise Failure(f"{exe} needs DLLs that Windows does not have: {sorted(dlls - SYSTEM_DLLS)}")
        if exe == "settlement-merge.exe" and not {RT_GROUP_ICON, RT_VERSION} <= types:
            raise Failure(f"{exe} lacks its icon or version resource (resource types {sorted(types)})")
    return folder


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def choose_file(desk, origin, scale, typed, shots, name):
    desk.click(origin[0] + round(CHOOSE_BUTTON[0] * scale), origin[1] + round(CHOOSE_BUTTON[1] * scale))
    dialog = desk.find(DIALOG_TITLE)
    time.sleep(1)
    x, y, w, _ = desk.geometry(dialog)
    if name:
        desk.screenshot(dialog, os.path.join(shots, name))
    # Typed keys get lost on a busy machine (Chinese characters bound to spare keycodes most of
    # all): the path is pasted, read back out of the field, and pasted again until it is whole.
    for _ in range(5):
        desk.click(x + w // 2, y + round(10 * scale))  # its title bar: the dialog takes the keyboard
        if desk.paste(typed):
            break
        time.sleep(1)
    else:
        raise Failure(f"the dialog's file name field does not hold {typed} after five pastes")
    desk.keys("Return")
    desk.gone(DIALOG_TITLE)


def answer_box(desk, title, shots, name, scale):
    box = desk.find(title)
    time.sleep(0.5)
    if name:
        desk.screenshot(box, os.path.join(shots, name))
    x, y, w, _ = desk.geometry(box)
    desk.click(x + w // 2, y + round(10 * scale))
    desk.keys("Return")
    desk.gone(title)


def merged_cells(path):
    import xlrd
    book = xlrd.open_workbook(path, formatting_info=True)
    sheets = []
    for sheet in book.sheets():
        hidden = sorted(c for c, info in sheet.colinfo_map.items() if info.hidden)
        sheets.append((sheet.name, hidden, [sheet.row_values(r) for r in range(sheet.nrows)]))
    return sheets


def session(work, folder, dpi, statement, expected, native, shots):
    scale = dpi / 96
    suffix = "" if dpi == 96 else f"-{dpi}dpi"
    desk = Desktop(work, dpi, shots)
    try:
        log = open(os.path.join(shots, f"wine{suffix}.log"), "wb")
        program = subprocess.Popen(["wine", "settlement-merge.exe"], cwd=folder, env=desk.env,
                                   stdout=log, stderr=log)
        # A fresh prefix's first program start is slow on a busy machine.
        window = desk.find(TITLE, program, patience=3 * PATIENCE)
        time.sleep(1.5)  # the first paint
        x, y, w, h = desk.geometry(window)
        pixels = desk.pixels(window)
        desk.screenshot(window, os.path.join(shots, f"window{suffix}.png"))
        picture = picture_rect(pixels)
        left, top, cw, ch = client_rect((w, h), picture, scale)
        want = (round(CLIENT[0] * scale), round(CLIENT[1] * scale))
        if (cw, ch) != want:
            raise Failure(f"client area {cw} x {ch} at ({left}, {top}) in {w} x {h} at {dpi} DPI, "
                          f"expected {want[0]} x {want[1]}")
        # The picture fills the label: not the window's background there, at the label's size.
        want = (round(PICTURE[2] * scale), round(PICTURE[3] * scale))
        if any(abs(got - wanted) > 1 for got, wanted in zip(picture[2:], want)):
            raise Failure(f"the picture is {picture[2]} x {picture[3]}, expected {want[0]} x {want[1]}")
        origin = (x + left, y + top)

        choose_file(desk, origin, scale, windows_path(statement), shots, f"dialog{suffix}.png" if dpi == 96 else None)
        time.sleep(0.5)
        desk.screenshot(window, os.path.join(shots, f"chosen{suffix}.png"))
        if desk.pixels(window) == pixels:
            raise Failure("the path field did not change after the choice")
        desk.click(origin[0] + round(OK_BUTTON[0] * scale), origin[1] + round(OK_BUTTON[1] * scale))
        answer_box(desk, "开始合并", shots, f"starting{suffix}.png", scale)
        answer_box(desk, "合并已完成", shots, f"done{suffix}.png", scale)
        merged = os.path.join(desk.desktop, "修改后.xls")
        if not os.path.exists(merged):
            raise Failure("no 修改后.xls on the Wine desktop")
        if read_back.main(merged, expected) != 0:
            raise Failure("xlrd reads 修改后.xls otherwise than expected")
        if native:
            native_out = os.path.join(work, f"native{suffix}.xls")
            run(native, statement, "-o", native_out)
            if merged_cells(merged) != merged_cells(native_out):
                raise Failure("the Windows program's merge differs from the native one")
        os.remove(merged)

        # A file on the desktop, named without its folder: the dialog opens in the desktop folder.
        with open(os.path.join(desk.desktop, NOT_A_WORKBOOK), "w", encoding="utf-8") as f:
            f.write("这不是工作簿\n")
        choose_file(desk, origin, scale, NOT_A_WORKBOOK, shots, None)
        desk.click(origin[0] + round(OK_BUTTON[0] * scale), origin[1] + round(OK_BUTTON[1] * scale))
        answer_box(desk, "开始合并", shots, None, scale)
        answer_box(desk, "合并失败", shots, f"failed{suffix}.png", scale)
        if os.path.exists(merged):
            raise Failure("a failed merge left 修改后.xls on the desktop")
        os.remove(os.path.join(desk.desktop, NOT_A_WORKBOOK))

        # The desktop's 修改后.xls chosen itself (edited by hand, merged again): never written.
        shutil.copy(statement, merged)
        with open(merged, "rb") as f:
            chosen_bytes = f.read()
        choose_file(desk, origin, scale, "修改后.xls", shots, None)
        desk.click(origin[0] + round(OK_BUTTON[0] * scale), origin[1] + round(OK_BUTTON[1] * scale))
        answer_box(desk, "开始合并", shots, None, scale)
        answer_box(desk, "合并失败", shots, f"failed-chosen-result{suffix}.png", scale)
        with open(merged, "rb") as f:
            if f.read() != chosen_bytes:
                raise Failure("choosing the desktop's 修改后.xls wrote over it")
        if sorted(os.listdir(desk.desktop)) != ["修改后.xls"]:
            raise Failure(f"the desktop holds {sorted(os.listdir(desk.desktop))}")
        os.remove(merged)

        # A fixed size: dragging the corner changes nothing.
        desk.xdotool("mousemove", "--sync", str(x + w - 2), str(y + h - 2))
        desk.xdotool("mousedown", "1")
        desk.xdotool("mousemove", "--sync", str(x + w + 150), str(y + h + 120))
        desk.xdotool("mouseup", "1")
        time.sleep(0.5)
        if desk.geometry(window)[2:] != (w, h):
            raise Failure("the window's size changed")

        # The close button: the right end of the title bar, which is as high as the client's top.
        desk.click(x + left + cw - round(top * 0.6), y + top // 2 + 1)
        try:
            status = program.wait(timeout=PATIENCE)
        except subprocess.TimeoutExpired:
            desk.screenshot("root", desk.failure_shot)
            raise Failure("the program did not end after its close button")
        if status != 0:
            raise Failure(f"the program ended with status {status}")
    finally:
        desk.close()
    print(f"{dpi} DPI: client area {cw} x {ch}, merge, failure and close as expected")


def main(zip_path, statement, expected, shots, native=None):
    os.makedirs(shots, exist_ok=True)
    work = tempfile.mkdtemp(prefix="settlement-merge-wine-gui.")
    try:
        with zipfile.ZipFile(zip_path) as z:
            z.extractall(os.path.join(work, "unpacked"))
        folder = check_package(os.path.join(work, "unpacked"), zip_path)
        statements = os.path.join(work, *STATEMENT_FOLDERS)
        os.makedirs(statements)
        chosen = os.path.join(statements, STATEMENT_NAME)
        shutil.copy(statement, chosen)
        for dpi in (96, 144):
            session(work, folder, dpi, chosen, expected, native, shots)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(*sys.argv[1:]))
    except Failure as e:
        print(f"window_under_wine: {e}", file=sys.stderr)
        sys.exit(1)
