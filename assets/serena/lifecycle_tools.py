"""Harbright lifecycle tools for Serena.

Long-running commands (servers, full test runs, builds) are started in the
background with process_start and looked at later with process_status and
process_logs, so that no single tool call blocks the connector.
"""

import json
import os
import signal
import subprocess
import tempfile
import threading
import time

from .tools_base import Tool

__all__ = [
    "ProcessStartTool",
    "ProcessStopTool",
    "ProcessRestartTool",
    "ProcessStatusTool",
    "ProcessLogsTool",
]

_LOCK = threading.Lock()
_PROCESSES = {}
_NEXT_ID = [1]
_STOP_GRACE_SECONDS = 5.0
_MAX_LOG_LINES = 2000


def _log_directory():
    path = os.path.join(tempfile.gettempdir(), "harbright-serena-processes-%d" % os.getpid())
    os.makedirs(path, mode=0o700, exist_ok=True)
    return path


def _project_root(tool):
    getter = getattr(tool, "get_project_root", None)
    if callable(getter):
        try:
            root = getter()
            if root:
                return str(root)
        except Exception:
            pass
    return os.getcwd()


def _describe(entry):
    process = entry["process"]
    code = process.poll()
    return {
        "process_id": entry["id"],
        "name": entry["name"],
        "command": entry["command"],
        "cwd": entry["cwd"],
        "pid": process.pid,
        "running": code is None,
        "exit_code": code,
        "started_at": entry["started_at"],
        "uptime_seconds": round(time.time() - entry["started_at"], 1),
        "log_file": entry["log_file"],
    }


def _launch(command, cwd, name, window_mode):
    with _LOCK:
        process_id = "p%d" % _NEXT_ID[0]
        _NEXT_ID[0] += 1
    log_file = os.path.join(_log_directory(), process_id + ".log")
    log = open(log_file, "ab")
    try:
        kwargs = {
            "cwd": cwd,
            "stdin": subprocess.DEVNULL,
            "stdout": log,
            "stderr": subprocess.STDOUT,
            "shell": True,
        }
        if os.name == "nt":
            flags = 0
            if window_mode != "visible":
                flags |= getattr(subprocess, "CREATE_NO_WINDOW", 0)
            else:
                flags |= getattr(subprocess, "CREATE_NEW_CONSOLE", 0)
            flags |= getattr(subprocess, "CREATE_NEW_PROCESS_GROUP", 0)
            kwargs["creationflags"] = flags
        else:
            # Its own session, so that stopping it reaches everything it started.
            kwargs["start_new_session"] = True
        process = subprocess.Popen(command, **kwargs)
    finally:
        log.close()
    entry = {
        "id": process_id,
        "name": name or command,
        "command": command,
        "cwd": cwd,
        "window_mode": window_mode,
        "process": process,
        "started_at": time.time(),
        "log_file": log_file,
    }
    with _LOCK:
        _PROCESSES[process_id] = entry
    return entry


def _stop(entry):
    process = entry["process"]
    if process.poll() is not None:
        return process.returncode
    try:
        if os.name == "nt":
            process.terminate()
        else:
            os.killpg(process.pid, signal.SIGTERM)
    except (ProcessLookupError, PermissionError):
        pass
    try:
        return process.wait(timeout=_STOP_GRACE_SECONDS)
    except subprocess.TimeoutExpired:
        try:
            if os.name == "nt":
                process.kill()
            else:
                os.killpg(process.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        return process.wait()


def _find(process_id):
    with _LOCK:
        entry = _PROCESSES.get(process_id)
    if entry is None:
        raise ValueError("Unknown process_id: %s" % process_id)
    return entry


class ProcessStartTool(Tool):
    """
    Starts a server or a long finite shell command in the background and returns at once.
    """

    def apply(self, command: str, cwd: str = "", name: str = "", window_mode: str = "hidden") -> str:
        """
        Starts a command in the background (servers, or finite commands expected to run longer than
        about 20 seconds, such as full tests, builds or packaging) and returns its process_id at once.
        Inspect it later with process_status and process_logs.

        :param command: the shell command to run.
        :param cwd: the working directory; relative paths are taken from the project root.
        :param name: a short label for the process.
        :param window_mode: "hidden" (default) or "visible"; use "visible" only when the user
            explicitly needs an interactive Windows console.
        :return: a JSON object describing the started process.
        """
        if window_mode not in ("hidden", "visible"):
            return json.dumps({"error": "window_mode must be 'hidden' or 'visible'."})
        root = _project_root(self)
        directory = cwd or root
        if not os.path.isabs(directory):
            directory = os.path.join(root, directory)
        if not os.path.isdir(directory):
            return json.dumps({"error": "Working directory was not found: %s" % directory})
        entry = _launch(command, directory, name, window_mode)
        return json.dumps(_describe(entry))


class ProcessStopTool(Tool):
    """
    Stops a process started with process_start.
    """

    def apply(self, process_id: str) -> str:
        """
        Stops a background process (and everything it started) by its process_id.

        :param process_id: the id returned by process_start.
        :return: a JSON object with the final state.
        """
        try:
            entry = _find(process_id)
        except ValueError as error:
            return json.dumps({"error": str(error)})
        _stop(entry)
        return json.dumps(_describe(entry))


class ProcessRestartTool(Tool):
    """
    Restarts a process started with process_start.
    """

    def apply(self, process_id: str) -> str:
        """
        Stops a background process and starts its command again with the same settings.

        :param process_id: the id returned by process_start.
        :return: a JSON object describing the new process; it has a new process_id.
        """
        try:
            entry = _find(process_id)
        except ValueError as error:
            return json.dumps({"error": str(error)})
        _stop(entry)
        with _LOCK:
            _PROCESSES.pop(process_id, None)
        fresh = _launch(entry["command"], entry["cwd"], entry["name"], entry["window_mode"])
        described = _describe(fresh)
        described["restarted_from"] = process_id
        return json.dumps(described)


class ProcessStatusTool(Tool):
    """
    Shows whether background processes are running, and their exit codes.
    """

    def apply(self, process_id: str = "") -> str:
        """
        Reports the state of one background process, or of all of them when no id is given.

        :param process_id: the id returned by process_start; empty for all.
        :return: a JSON object or list.
        """
        if process_id:
            try:
                return json.dumps(_describe(_find(process_id)))
            except ValueError as error:
                return json.dumps({"error": str(error)})
        with _LOCK:
            entries = list(_PROCESSES.values())
        return json.dumps([_describe(entry) for entry in entries])


class ProcessLogsTool(Tool):
    """
    Shows the latest output of a background process.
    """

    def apply(self, process_id: str, tail_lines: int = 200) -> str:
        """
        Returns the last lines of a background process's combined standard output and error.

        :param process_id: the id returned by process_start.
        :param tail_lines: how many of the last lines to return (at most 2000).
        :return: the output text.
        """
        try:
            entry = _find(process_id)
        except ValueError as error:
            return json.dumps({"error": str(error)})
        count = max(1, min(int(tail_lines), _MAX_LOG_LINES))
        try:
            with open(entry["log_file"], "rb") as log:
                log.seek(0, os.SEEK_END)
                size = log.tell()
                log.seek(max(0, size - 1024 * 1024))
                data = log.read()
        except OSError as error:
            return json.dumps({"error": "Could not read the log: %s" % error})
        lines = data.decode("utf-8", errors="replace").splitlines()
        return "\n".join(lines[-count:])
