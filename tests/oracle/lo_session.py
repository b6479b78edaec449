"""One headless LibreOffice per process, driven over UNO.

The office starts on first use with a private profile in a temporary folder and a pipe of its own,
so parallel test processes never share one, and it is shut down when the process exits. A load
that hangs or kills the office is cut off after a timeout; the next call starts a fresh office.
Run with /usr/bin/python3 (it has the uno module).
"""

import atexit
import os
import shutil
import subprocess
import tempfile
import threading
import time

import uno
import unohelper
from com.sun.star.beans import PropertyValue
from com.sun.star.task import XInteractionHandler


def _struct_setattr(orig):
    # pyuno with Python 3.11 fails to turn a UNO exception held in an Any (an interaction request)
    # into Python: building the exception sets "args", which the UNO struct behind it lacks
    def setattr_(self, name, value):
        if name == "args" and isinstance(self, BaseException):
            return BaseException.__setattr__(self, name, value)
        return orig(self, name, value)

    return setattr_


uno._uno_struct__setattr__ = _struct_setattr(uno._uno_struct__setattr__)

LOAD_TIMEOUT = 60  # seconds for one load or store
START_TIMEOUT = 60


def prop(name, value):
    p = PropertyValue()
    p.Name = name
    p.Value = value
    return p


def file_url(path):
    return uno.systemPathToFileUrl(os.path.abspath(path))


class LoadFailed(Exception):
    """The office could not open a file; the message says why."""


class _RecordingHandler(unohelper.Base, XInteractionHandler):
    """Answers every question the office asks while loading (approve warnings, refuse passwords)
    and keeps a line for each, so that a test can see what the office complained about."""

    def __init__(self):
        self.events = []

    def handle(self, request):
        continuations = request.getContinuations()
        kinds = [t.typeName.rsplit(".", 1)[-1] for c in continuations for t in c.getTypes()
                 if t.typeName.startswith("com.sun.star.task.XInteraction")
                 or t.typeName.startswith("com.sun.star.document.XInteraction")]
        try:
            req = request.getRequest()
            what = "%s %s" % (type(req).__name__, getattr(req, "Message", "") or "")
            code = getattr(req, "ErrCode", None)
            if code is not None:
                what += " ErrCode=0x%x" % (code & 0xFFFFFFFF)
        except Exception:
            what = "request"  # one pyuno could not convert
        if any("Password" in k for k in kinds):
            what = "password request"
        self.events.append(("%s [%s]" % (what.strip(), ",".join(kinds))))
        wanted = ["XInteractionAbort"] if "password" in what else ["XInteractionApprove", "XInteractionAbort"]
        for want in wanted:
            for c in continuations:
                if any(t.typeName.endswith(want) for t in c.getTypes()):
                    c.select()
                    return


class Office:
    def __init__(self):
        self.proc = None
        self.profile = None
        self.desktop = None
        self.ctx = None

    # -- life cycle -------------------------------------------------------------------------
    def start(self):
        if self.proc and self.proc.poll() is None and self.desktop is not None:
            return
        self.stop()
        self.profile = tempfile.mkdtemp(prefix="sm-lo-profile-")
        pipe = "sm_lo_%d_%d" % (os.getpid(), int(time.time() * 1000) % 1000000)
        self.proc = subprocess.Popen(
            ["soffice", "--headless", "--invisible", "--nologo", "--norestore", "--nodefault",
             "--nolockcheck", "--nofirststartwizard",
             "-env:UserInstallation=" + file_url(self.profile),
             "--accept=pipe,name=%s;urp;StarOffice.ComponentContext" % pipe],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        local = uno.getComponentContext()
        resolver = local.ServiceManager.createInstanceWithContext("com.sun.star.bridge.UnoUrlResolver", local)
        deadline = time.time() + START_TIMEOUT
        while True:
            try:
                self.ctx = resolver.resolve("uno:pipe,name=%s;urp;StarOffice.ComponentContext" % pipe)
                break
            except Exception:
                if self.proc.poll() is not None or time.time() > deadline:
                    self.stop()
                    raise RuntimeError("LibreOffice did not start")
                time.sleep(0.1)
        self.desktop = self.ctx.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop", self.ctx)

    def stop(self):
        if self.desktop is not None:
            try:
                self.desktop.terminate()
            except Exception:
                pass
        self.desktop = None
        self.ctx = None
        if self.proc is not None:
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self._kill()
        self.proc = None
        if self.profile:
            shutil.rmtree(self.profile, ignore_errors=True)
            self.profile = None

    def _kill(self):
        if self.proc is not None and self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, 9)
            except OSError:
                pass
            self.proc.wait()

    def _guarded(self, what, fn):
        """Runs fn() with a watchdog: a hang kills the office and raises LoadFailed."""
        self.start()
        timer = threading.Timer(LOAD_TIMEOUT, self._kill)
        timer.start()
        try:
            return fn()
        except Exception as e:
            if self.proc is None or self.proc.poll() is not None:
                self.desktop = None
                self.stop()
                raise LoadFailed("%s: LibreOffice died or hung (%s)" % (what, e.__class__.__name__))
            raise
        finally:
            timer.cancel()

    # -- documents ----------------------------------------------------------------------------
    def new_calc(self):
        return self._guarded("new document", lambda: self.desktop.loadComponentFromURL(
            "private:factory/scalc", "_blank", 0, (prop("Hidden", True),)))

    def load(self, path, password=None, read_only=True):
        """Opens a file. Returns (document, events); raises LoadFailed when it does not open."""
        handler = _RecordingHandler()
        args = [prop("Hidden", True), prop("ReadOnly", read_only), prop("MacroExecutionMode", 0),
                prop("UpdateDocMode", 0), prop("InteractionHandler", handler)]
        if password is not None:
            args.append(prop("Password", password))

        def do():
            try:
                doc = self.desktop.loadComponentFromURL(file_url(path), "_blank", 0, tuple(args))
            except Exception as e:
                raise LoadFailed("%s: %s %s" % (path, e.__class__.__name__, getattr(e, "Message", "")))
            if doc is None:
                raise LoadFailed("%s: not loaded (%s)" % (path, "; ".join(handler.events) or "no reason given"))
            return doc

        doc = self._guarded(path, do)
        return doc, handler.events

    def store(self, doc, path, filter_name, password=None):
        args = [prop("FilterName", filter_name), prop("Overwrite", True)]
        if password is not None:
            args.append(prop("Password", password))
        self._guarded(path, lambda: doc.storeToURL(file_url(path), tuple(args)))

    @staticmethod
    def filter_of(doc):
        for p in doc.getArgs():
            if p.Name == "FilterName":
                return p.Value
        return None

    @staticmethod
    def close(doc):
        try:
            doc.close(True)
        except Exception:
            try:
                doc.dispose()
            except Exception:
                pass


_office = None


def office():
    """The process's office, started on first use."""
    global _office
    if _office is None:
        _office = Office()
        atexit.register(_office.stop)
    _office.start()
    return _office
