#!/usr/bin/python3
"""settlement-merge-cli as scripts use it: options, output names, one line per input, exit status."""

import os
import resource
import shutil
import stat
import subprocess
import tempfile
import unittest

SOURCE = os.environ.get("SM_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
CLI = os.environ.get("SM_CLI", os.path.join(SOURCE, "build", "cli", "settlement-merge-cli"))
STATEMENT = os.path.join(SOURCE, "tests", "fixtures", "merge", "statement.xls")
TRACE = "7" * 22
MERGED = "合并 3 行（固定列 D、G、H、J、K、L；扫描止于第 21 行）"


class CommandLine(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="merge_cli_")
        os.chmod(self.dir, 0o755)
        self.home = os.path.join(self.dir, "home")
        self.desktop = os.path.join(self.home, "Desktop")
        os.makedirs(self.desktop)
        self.env = {k: v for k, v in os.environ.items() if k != "XDG_CONFIG_HOME"}
        self.env["HOME"] = self.home

    def tearDown(self):
        for root, dirs, _ in os.walk(self.dir):
            for d in dirs:
                os.chmod(os.path.join(root, d), 0o755)
        shutil.rmtree(self.dir)

    def run_cli(self, *args, prefix=()):
        return subprocess.run([*prefix, CLI, *args], capture_output=True, text=True, timeout=120, env=self.env)

    def statement_copy(self, name, folder=None):
        folder = folder or self.dir
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, name)
        shutil.copyfile(STATEMENT, path)
        return path

    def assertNamesOnce(self, line, path):
        """A failure's line: the program, then the message, which names the input once."""
        self.assertTrue(line.startswith("settlement-merge-cli："), line)
        self.assertEqual(line.count(os.path.basename(path)), 1, line)

    def results(self, stdout):
        return [line for line in stdout.splitlines() if line != TRACE]

    def test_help_and_version(self):
        for option in ("--help", "-h"):
            result = self.run_cli(option)
            self.assertEqual(result.returncode, 0)
            self.assertIn("用法：settlement-merge-cli", result.stdout)
            self.assertIn("--output-dir", result.stdout)
        result = self.run_cli("--version")
        self.assertEqual((result.returncode, result.stdout), (0, "settlement-merge-cli 1.0.0\n"))

    def test_usage_errors(self):
        a, b = self.statement_copy("a.xls"), self.statement_copy("b.xls")
        cases = [
            ((), "没有给出要合并的工作簿"),
            (("--frobnicate", a), "未知选项 --frobnicate"),
            (("-o", "x.xls", a, b), "-o 只能用于一个工作簿"),
            ((a, "-o"), "选项 -o 需要一个值"),
            (("-o", "x.xls", "--output-dir", self.dir, a), "不能同时使用"),
            ((a, os.path.join(self.dir, "sub", "a.xls"), "--output-dir", self.dir), "两个工作簿的结果都会写到"),
            (("--output=", a), "选项 --output 需要一个值"),
            (("--output-dir=", a, b), "选项 --output-dir 需要一个值"),
            ((os.fsencode(self.dir) + b"/\xff.xls",), "路径不是有效的 UTF-8 文本"),
            (("-o", os.fsencode(self.dir) + b"/\xc0\xaf.xls", a), "路径不是有效的 UTF-8 文本"),  # overlong "/"
            (("--output-dir", self.dir, a, os.path.join(self.dir, "a-修改后.xls")), "会改写输入的工作簿"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = self.run_cli(*args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertIn(message, result.stderr)
        self.assertEqual(sorted(os.listdir(self.dir)), ["a.xls", "b.xls", "home"])
        self.assertEqual(os.listdir(self.desktop), [])

    def test_one_input_goes_to_the_desktop(self):
        a = self.statement_copy("a.xls")
        result = self.run_cli(a)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, os.path.join(self.desktop, "修改后.xls") + "：" + MERGED + "\n")  # no trace lines
        self.assertEqual(os.listdir(self.desktop), ["修改后.xls"])

    def test_several_inputs_into_a_folder(self):
        inputs = [self.statement_copy("结算单 3月.xls"), self.statement_copy("b.xls", os.path.join(self.dir, "x"))]
        out = os.path.join(self.dir, "out")
        os.makedirs(out)
        result = self.run_cli("--output-dir", out, *inputs)
        self.assertEqual(result.returncode, 0, result.stderr)
        expected = [os.path.join(out, "结算单 3月-修改后.xls"), os.path.join(out, "b-修改后.xls")]
        self.assertEqual(result.stdout.splitlines(), [f"{p}：{MERGED}" for p in expected])
        self.assertEqual(sorted(os.listdir(out)), sorted(os.path.basename(p) for p in expected))

        # Without --output-dir several inputs go to the desktop under the same names.
        result = self.run_cli(*inputs)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(sorted(os.listdir(self.desktop)), sorted(os.path.basename(p) for p in expected))

    def test_trace_lines_only_when_asked(self):
        a = self.statement_copy("a.xls")
        out = os.path.join(self.dir, "out.xls")
        result = self.run_cli("--trace", a, "-o", out)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines(), [TRACE, TRACE, f"{out}：{MERGED}"])
        # a failed merge prints none either
        failing = os.path.join(SOURCE, "tests", "fixtures", "merge", "failing.xls")
        result = self.run_cli(failing, "-o", out)
        self.assertEqual((result.returncode, result.stdout), (1, ""))

    def test_failures_are_reported_per_input_and_the_rest_goes_on(self):
        good = self.statement_copy("good.xls")
        text = os.path.join(self.dir, "notes.xls")
        with open(text, "w") as f:
            f.write("这不是工作簿\n")
        missing = os.path.join(self.dir, "missing.xls")
        out = os.path.join(self.dir, "out")
        os.makedirs(out)
        result = self.run_cli("--output-dir", out, text, good, missing)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(self.results(result.stdout), [os.path.join(out, "good-修改后.xls") + "：" + MERGED])
        errors = result.stderr.splitlines()
        self.assertEqual(len(errors), 2, result.stderr)
        self.assertNamesOnce(errors[0], text)
        self.assertNamesOnce(errors[1], missing)
        self.assertEqual(os.listdir(out), ["good-修改后.xls"])

    def test_files_that_are_no_usable_workbook(self):
        other = os.path.join(SOURCE, "tests", "fixtures", "other")
        out = os.path.join(self.dir, "out.xls")
        for name in ("biff5.xls", "csv_renamed.xls", "empty.xls", "encrypted.xls", "html_renamed.xls",
                     "no_trade_sheet.xls", "xlsx_renamed.xls"):
            with self.subTest(name):
                path = os.path.join(other, name)
                result = self.run_cli(path, "-o", out)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertEqual(result.stdout, "")
                errors = result.stderr.splitlines()
                self.assertEqual(len(errors), 1, result.stderr)
                self.assertNamesOnce(errors[0], path)
                self.assertFalse(os.path.exists(out))

    def test_inputs_that_are_not_files(self):
        fifo = os.path.join(self.dir, "管道.xls")
        os.mkfifo(fifo)
        sparse = os.path.join(self.dir, "稀疏.xls")
        with open(sparse, "wb") as f:
            f.truncate(2 << 30)
        out = os.path.join(self.dir, "out.xls")

        def at_most_64_mb():
            resource.setrlimit(resource.RLIMIT_AS, (64 << 20, 64 << 20))

        for path, cause in ((fifo, "命名管道"), (sparse, "不是复合文档"), ("/dev/zero", "不是复合文档"),
                            ("/dev/null", "文件是空的")):
            with self.subTest(path):
                # the timeout tells a wait for a writer, the limit a whole read of 2 GB
                result = subprocess.run([CLI, path, "-o", out], capture_output=True, text=True, timeout=30,
                                        env=self.env, preexec_fn=at_most_64_mb)
                self.assertEqual((result.returncode, result.stdout), (1, ""), result.stderr)
                self.assertNamesOnce(result.stderr, path)
                self.assertIn(cause, result.stderr)
                self.assertFalse(os.path.exists(out))

    def test_outputs_that_are_not_files(self):
        """A device node and a FIFO of the test's own (never a system node), and links to them: refused
        as a usage error before the input is read, each left as it was."""
        a = self.statement_copy("a.xls")
        nodes = {"管道": ("命名管道", os.mkfifo)}
        if os.geteuid() == 0:
            nodes["设备"] = ("设备", lambda p: os.mknod(p, 0o666 | stat.S_IFCHR, os.makedev(1, 3)))
        else:
            print("not root: no device node of the test's own, the FIFO alone")
        out = os.path.join(self.dir, "out")
        os.makedirs(out)
        for name, (cause, make) in nodes.items():
            node = os.path.join(self.dir, name)
            make(node)
            os.symlink(node, os.path.join(self.dir, name + "-链接.xls"))
            make(os.path.join(out, "a-修改后.xls"))
            before = os.lstat(node)
            for args in (("-o", node), ("-o", node + "-链接.xls"), ("--output-dir", out)):
                with self.subTest(args):
                    result = self.run_cli(a, *args)
                    self.assertEqual((result.returncode, result.stdout), (2, ""), result.stderr)
                    self.assertIn(f"：这是{cause}", result.stderr)
                    after = os.lstat(node)
                    self.assertEqual((after.st_mode, after.st_rdev, after.st_ino),
                                     (before.st_mode, before.st_rdev, before.st_ino))
            os.remove(os.path.join(out, "a-修改后.xls"))
        self.assertEqual(os.listdir(out), [])
        self.assertEqual(os.listdir(self.desktop), [])

    def test_standard_output_that_cannot_be_written_fails_the_run(self):
        """Full (/dev/full) or closed: exit 1, said on standard error; the result itself is whole (no
        line meant for standard output lands in a file the run opens)."""
        a = self.statement_copy("a.xls")
        reference = os.path.join(self.dir, "reference.xls")
        self.assertEqual(self.run_cli(a, "-o", reference).returncode, 0)
        out = os.path.join(self.dir, "out.xls")
        for how in ("full", "closed"):
            for args in ((a, "-o", out), ("--help",), ("--trace", a, "-o", out)):
                with self.subTest(how=how, args=args):
                    if how == "full":
                        with open("/dev/full", "w") as full:
                            result = subprocess.run([CLI, *args], stdout=full, stderr=subprocess.PIPE, text=True,
                                                    timeout=120, env=self.env)
                    else:
                        result = subprocess.run([CLI, *args], stderr=subprocess.PIPE, text=True, timeout=120,
                                                env=self.env, preexec_fn=lambda: os.close(1))
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertIn("无法写入标准输出", result.stderr)
                    if "-o" in args:
                        with open(out, "rb") as got, open(reference, "rb") as expected:
                            self.assertEqual(got.read(), expected.read())
                        os.remove(out)
        # Standard error closed while nothing is written to it changes nothing.
        result = subprocess.run([CLI, a, "-o", out], capture_output=False, stdout=subprocess.PIPE, timeout=120,
                                env=self.env, preexec_fn=lambda: os.close(2))
        self.assertEqual(result.returncode, 0)

    def test_read_only_output_folder(self):
        a = self.statement_copy("a.xls")
        os.chmod(a, 0o644)
        locked = os.path.join(self.dir, "locked")
        os.makedirs(locked)
        os.chmod(locked, 0o555)
        prefix = ()
        if os.geteuid() == 0:  # root writes anywhere: run as nobody
            prefix = ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups")
        output = os.path.join(locked, "out.xls")
        result = self.run_cli(a, "-o", output, prefix=prefix)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(self.results(result.stdout), [])
        self.assertIn("合并“a.xls”后无法保存文件“", result.stderr)
        self.assertIn("out.xls", result.stderr)
        self.assertEqual(os.listdir(locked), [])

    def test_output_folder_that_does_not_exist(self):
        a = self.statement_copy("a.xls")
        output = os.path.join(self.dir, "nowhere", "out.xls")
        result = self.run_cli(a, "-o", output)
        self.assertEqual(result.returncode, 1)
        self.assertIn("out.xls", result.stderr)
        self.assertFalse(os.path.exists(os.path.dirname(output)))

    def test_output_dir_is_made_with_its_parents(self):
        a = self.statement_copy("a.xls")
        out = os.path.join(self.dir, "新文件夹", "二级")
        result = self.run_cli("--output-dir", out, a)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(os.listdir(out), ["a-修改后.xls"])
        # a file where a folder is asked for, or above it, is not replaced by one
        for given in (a, os.path.join(a, "下一级")):
            with self.subTest(given):
                result = self.run_cli("--output-dir", given, a)
                self.assertEqual((result.returncode, result.stdout), (1, ""))
                self.assertIn(f"文件夹“{given}”：", result.stderr)
                self.assertTrue(os.path.isfile(a))

    def test_control_characters_in_names_stay_on_their_line(self):
        odd = self.statement_copy("行\n断\t开.xls")
        missing = os.path.join(self.dir, "没\r有\x01.xls")
        out = os.path.join(self.dir, "out")
        result = self.run_cli("--output-dir", out, odd, missing)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, os.path.join(out, "行\\n断\\t开-修改后.xls") + "：" + MERGED + "\n")
        self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
        self.assertEqual(result.stderr, f"settlement-merge-cli：无法读取文件“{self.dir}/没\\r有\\x01.xls”：文件不存在\n")
        self.assertEqual(os.listdir(out), ["行\n断\t开-修改后.xls"])


if __name__ == "__main__":
    unittest.main()
