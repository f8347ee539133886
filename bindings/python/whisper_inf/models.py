"""Models by name: the engine's published models, downloaded once, verified
and kept in a cache folder (docs/models.md).

The names come from the catalogue this package carries (models.json, made
from the repository's tools/models.json) and from the file named by
WHISPER_INF_MODEL_CATALOG, whose entries add to or replace them.
"""
from __future__ import annotations

import difflib
import errno
import glob
import hashlib
import http.client
import json
import os
import queue
import re
import socket
import sys
import threading
import time
import urllib.error
import urllib.request
import uuid
from dataclasses import dataclass
from pathlib import Path
from typing import Optional
from urllib.parse import urlsplit

from . import Error

DEFAULT_ENDPOINT = "https://huggingface.co"
_CHUNK = 1 << 20
_ATTEMPTS = 4
_STALL_SECONDS = 30  # no byte for this long ends an attempt
_CEILING = 8 << 30  # the most a download takes when no size is announced
_TRANSIENT_STATUS = {429, 500, 502, 503, 504}
_HEX = {"sha1": re.compile("[0-9a-f]{40}"), "sha256": re.compile("[0-9a-f]{64}")}


class ModelError(Error):
    """A model can't be had; the message says why and what to do."""


class _Transient(ModelError):
    """A failure that the next attempt may not meet; its message is the one
    given when no attempt is left."""


@dataclass(frozen=True)
class Entry:
    name: str
    file: str
    url: str
    sha1: Optional[str] = None
    sha256: Optional[str] = None
    size: Optional[int] = None


def _entries(text: str, source: str) -> list[Entry]:
    try:
        items = json.loads(text)
        if not isinstance(items, list):
            raise ValueError("not a JSON array")
    except ValueError as error:
        raise ModelError(f"the model catalogue {source} can't be read: {error}") from None
    entries = []
    for index, item in enumerate(items):
        where = f"the model catalogue {source}, entry {index + 1}"
        if not isinstance(item, dict) or not all(isinstance(item.get(key), str) and item[key]
                                                 for key in ("name", "file", "url")):
            raise ModelError(f"{where}: name, file and url must be non-empty strings")
        if os.path.basename(item["file"]) != item["file"] or item["file"] in (".", ".."):
            raise ModelError(f"{where}: file {item['file']!r} must be a plain file name")
        for key, pattern in _HEX.items():
            if key in item and not (isinstance(item[key], str) and pattern.fullmatch(item[key])):
                raise ModelError(f"{where}: {key} must be lower-case hex of {pattern.pattern[-3:-1]} digits")
        if "size" in item and not (isinstance(item["size"], int) and item["size"] > 0):
            raise ModelError(f"{where}: size must be a positive number of bytes")
        entries.append(Entry(item["name"], item["file"], item["url"], item.get("sha1"), item.get("sha256"),
                             item.get("size")))
    return entries


def built_in() -> list[Entry]:
    """The catalogue this package carries, or, run from a checkout, the checkout's."""
    path = Path(__file__).with_name("models.json")
    if not path.exists():
        path = Path(__file__).parents[3] / "tools" / "models.json"
    return _entries(path.read_text(encoding="utf-8"), str(path))


def catalog() -> dict[str, Entry]:
    """The built-in catalogue with the user's file (WHISPER_INF_MODEL_CATALOG) over it."""
    entries = built_in()
    user = os.environ.get("WHISPER_INF_MODEL_CATALOG")
    if user:
        try:
            entries += _entries(Path(user).read_text(encoding="utf-8"), user)
        except OSError as error:
            raise ModelError(f"the model catalogue {user} (WHISPER_INF_MODEL_CATALOG) can't be read: "
                             f"{error.strerror}") from None
    return {entry.name: entry for entry in entries}


def cache_folder() -> Path:
    """WHISPER_INF_MODELS, else the platform's cache folder for whisper-inf."""
    chosen = os.environ.get("WHISPER_INF_MODELS")
    if chosen:
        return Path(chosen)
    if os.name == "nt":
        return Path(os.environ.get("LOCALAPPDATA") or Path.home() / "AppData" / "Local") / "whisper-inf"
    return Path(os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache") / "whisper-inf"


def _offline() -> bool:
    return any(os.environ.get(name, "").lower() in ("1", "true", "yes", "on")
               for name in ("WHISPER_INF_OFFLINE", "HF_HUB_OFFLINE"))


def _endpoint() -> str:
    return (os.environ.get("WHISPER_INF_MODEL_ENDPOINT") or os.environ.get("HF_ENDPOINT")
            or DEFAULT_ENDPOINT).rstrip("/")


class _NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *_args, **_kwargs):  # type: ignore[no-untyped-def]
        return None


def _request(url: str, method: str = "GET", start: int = 0) -> urllib.request.Request:
    request = urllib.request.Request(url, method=method, headers={"User-Agent": "whisper-inf"})
    if start:
        request.add_header("Range", f"bytes={start}-")
    token = os.environ.get("HF_TOKEN")
    if token:
        # Not carried across the redirect: the storage host needs no token.
        request.add_unredirected_header("Authorization", f"Bearer {token}")
    return request


def _http_failure(error: urllib.error.HTTPError, url: str) -> ModelError:
    if error.code in (401, 403):
        hint = ("the repository is gated or private: set HF_TOKEN to an access token that may read it"
                if not os.environ.get("HF_TOKEN") else "HF_TOKEN is set but may not read it")
        return ModelError(f"{url} answered HTTP {error.code}: {hint}")
    if error.code == 404:
        return ModelError(f"{url} was not found (HTTP 404): check the catalogue entry's url and the endpoint")
    return ModelError(f"{url} answered HTTP {error.code} {error.reason}")


def _unreachable(reason: object) -> ModelError:
    return ModelError(f"the model endpoint {_endpoint()} can't be reached ({reason}): set "
                      "WHISPER_INF_MODEL_ENDPOINT or HF_ENDPOINT to a mirror, or WHISPER_INF_OFFLINE=1 to use "
                      "only models already in the cache")


def _linked(url: str) -> tuple[Optional[int], Optional[str]]:
    """The hub's X-Linked-Size and, when it is a SHA-256, X-Linked-Etag, from a
    HEAD that does not follow the redirect to storage."""
    opener = urllib.request.build_opener(_NoRedirect)
    try:
        with opener.open(_request(url, "HEAD"), timeout=30) as response:
            headers = response.headers
    except urllib.error.HTTPError as answer:
        if answer.code not in (301, 302, 303, 307, 308):
            raise
        headers = answer.headers
    etag = headers.get("X-Linked-Etag", "").strip('"').lower()
    return _number(headers.get("X-Linked-Size")), (etag if _HEX["sha256"].fullmatch(etag) else None)


def _number(text: Optional[str]) -> Optional[int]:
    """A header's count of bytes: ASCII digits only (int() also takes "٣" and
    "1_0"), and none too large for a file, as the other hosts read it."""
    return int(text) if text and re.fullmatch(r"\s*[0-9]+\s*", text) and int(text) < 2**63 else None


def _range_start(content_range: Optional[str]) -> Optional[int]:
    match = re.fullmatch(r"\s*bytes\s+([0-9]+)-[0-9]+/([0-9]+|\*)\s*", content_range or "")
    return int(match[1]) if match else None


class _Progress:
    """One updating line on a terminal; elsewhere a line at the end only."""

    def __init__(self, name: str, shown: bool):
        self.name, self.shown, self.started, self.last = name, shown, time.monotonic(), 0.0
        self.live = shown and sys.stderr.isatty()

    def _rate(self, fetched: int) -> float:
        return fetched / max(time.monotonic() - self.started, 1e-3)

    def update(self, done: int, total: Optional[int], fetched: int) -> None:
        if not self.live or time.monotonic() - self.last < 0.2:
            return
        self.last, rate = time.monotonic(), self._rate(fetched)
        left = f", {(total - done) / rate:.0f} s left" if total and rate else ""
        of = f"/{total / 2**20:.1f}" if total else ""
        print(f"\r{self.name}: {done / 2**20:.1f}{of} MiB, {rate / 2**20:.1f} MiB/s{left}\x1b[K",
              end="", file=sys.stderr, flush=True)

    def finish(self, path: Path, size: int, fetched: int) -> None:
        if self.shown:
            print(f"{chr(13) if self.live else ''}{self.name}: {size / 2**20:.1f} MiB at "
                  f"{self._rate(fetched) / 2**20:.1f} MiB/s -> {path}{chr(27) + '[K' if self.live else ''}",
                  file=sys.stderr)


class _Hasher:
    """SHA-1 and SHA-256 of what is written, on a thread of their own:
    hashlib lets go of the interpreter lock, so hashing overlaps the transfer."""

    def __init__(self) -> None:
        self.sha1, self.sha256 = hashlib.sha1(), hashlib.sha256()
        self.chunks: queue.Queue[Optional[bytes]] = queue.Queue(maxsize=16)
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self) -> None:
        while (chunk := self.chunks.get()) is not None:
            self.sha1.update(chunk)
            self.sha256.update(chunk)

    def update(self, chunk: bytes) -> None:
        self.chunks.put(chunk)

    def digests(self) -> dict[str, str]:
        self.chunks.put(None)
        self.thread.join()
        return {"SHA-1": self.sha1.hexdigest(), "SHA-256": self.sha256.hexdigest()}


def _fetch(entry: Entry, url: str, temp: Path, announced: Optional[int], progress: _Progress
           ) -> tuple[int, Optional[int], int, dict[str, str]]:
    """Appends the rest of url to temp, from where it ends; answers the bytes
    held, the size the server gave, the bytes fetched now and the digests of
    all it holds. A failure another attempt may not meet raises _Transient
    and keeps what temp holds for that attempt to resume."""
    start = temp.stat().st_size
    if announced is not None and start >= announced:
        temp.write_bytes(b"")  # no start of the file is that long
        start = 0
    try:
        response = urllib.request.urlopen(_request(url, start=start), timeout=_STALL_SECONDS)
    except urllib.error.HTTPError as error:
        if error.code == 416:  # the partial file is no prefix of this one
            temp.write_bytes(b"")
        elif error.code not in _TRANSIENT_STATUS:
            raise _http_failure(error, url) from None
        raise _Transient(str(_http_failure(error, url))) from None
    except (urllib.error.URLError, OSError, http.client.HTTPException) as error:
        raise _Transient(str(_unreachable(_why(error)))) from None
    with response:
        sent_from = _range_start(response.headers.get("Content-Range")) if response.status == 206 else 0
        if sent_from not in (start, 0):
            temp.write_bytes(b"")  # what it sent fits nowhere: the next attempt starts over
            raise _Transient(f"{url} answered a request for the bytes from {start} on with the range "
                             f"{response.headers.get('Content-Range')!r}")
        start = sent_from  # 0 when the server sent the whole file
        length = _number(response.headers.get("Content-Length"))
        total = start + length if length is not None else None
        expected = announced if announced is not None else total
        fetched, hasher, overflow = 0, _Hasher(), False
        try:
            with open(temp, "r+b") as output:
                while output.tell() < start and (chunk := output.read(min(_CHUNK, start - output.tell()))):
                    hasher.update(chunk)
                output.truncate(start)
                while chunk := _read(response, entry, start + fetched, expected):
                    if start + fetched + len(chunk) > (expected if expected is not None else _CEILING):
                        overflow = True
                        break
                    output.write(chunk)
                    hasher.update(chunk)
                    fetched += len(chunk)
                    progress.update(start + fetched, expected, fetched)
        finally:
            digests = hasher.digests()
        if total is not None and start + fetched < total and not overflow:
            # http.client ends a body cut short without a word.
            raise _broke_off(entry, response, start + fetched, expected, "the connection closed early")
    if overflow:
        temp.unlink()
        raise ModelError(f"the server sent more than the {expected} bytes it announced for {entry.name}; "
                         "nothing was kept: check the mirror" if expected is not None else
                         f"the server sent more than {_CEILING} bytes for {entry.name} without announcing a size; "
                         "nothing was kept: check the mirror")
    return start + fetched, total, fetched, digests


def _read(response: http.client.HTTPResponse, entry: Entry, held: int, expected: Optional[int]) -> bytes:
    """What has arrived of the body, so that a stall loses none of it; a
    transfer that breaks off raises _Transient saying how far it got."""
    try:
        return response.read1(_CHUNK)
    except (OSError, http.client.HTTPException) as error:
        raise _broke_off(entry, response, held, expected, _why(error)) from None


def _why(error: BaseException) -> str:
    """The words for a transfer's failure, the same as the other hosts' where they can be."""
    reason = getattr(error, "reason", error)  # what a URLError wraps
    if isinstance(reason, (TimeoutError, socket.timeout)):
        return f"nothing arrived for {_STALL_SECONDS} s"
    if isinstance(reason, http.client.IncompleteRead):
        return "the connection closed early"
    return getattr(reason, "strerror", None) or str(reason) or type(reason).__name__


def _broke_off(entry: Entry, response: http.client.HTTPResponse, held: int, expected: Optional[int],
               reason: str) -> _Transient:
    of = f" of {expected}" if expected is not None else ""
    host = urlsplit(response.geturl()).netloc.rpartition("@")[2]  # never a user name or password
    return _Transient(f"the download of {entry.name} from {host} broke off after {held}{of} bytes ({reason}); "
                      "run again to resume")


def _claim_partial(folder: Path, file: str) -> Path:
    """A temporary file of a unique name for file: the largest partial that
    an earlier attempt, no longer running, left, renamed (atomically, so one
    process only gets it), else a new one. The process id in the name keeps
    a running download's file its own where the folder lock does nothing."""
    temp = folder / f"{file}.{os.getpid()}-{uuid.uuid4().hex[:16]}.part"
    pattern = re.compile(re.escape(file) + r"\.(\d+)-[0-9a-f]+\.part")
    partials = [path for path in folder.glob(f"{glob.escape(file)}.*.part")
                if (match := pattern.fullmatch(path.name)) and not _running(int(match[1]))]
    for partial in sorted(partials, key=_size, reverse=True):
        try:
            partial.rename(temp)
            return temp
        except OSError:
            continue
    temp.touch()
    return temp


def _running(pid: int) -> bool:
    if os.name == "nt":
        import ctypes
        handle = ctypes.windll.kernel32.OpenProcess(0x1000, False, pid)  # PROCESS_QUERY_LIMITED_INFORMATION
        if handle:
            ctypes.windll.kernel32.CloseHandle(handle)
        return bool(handle)
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except OSError:
        return True
    return True


def _size(path: Path) -> int:
    try:
        return path.stat().st_size
    except OSError:
        return -1


class _FolderLock:
    """Downloads into one folder take turns where the system can lock it.
    Only a help: the unique temporary files and the checks before the rename
    keep the cache whole where locks silently do nothing."""

    def __init__(self, folder: Path):
        self.folder, self.handle = folder, -1

    def __enter__(self) -> None:
        if os.name != "nt":
            import fcntl
            self.handle = os.open(self.folder, os.O_RDONLY)
            try:
                fcntl.flock(self.handle, fcntl.LOCK_EX)
            except OSError:
                pass

    def __exit__(self, *_: object) -> None:
        if self.handle >= 0:
            os.close(self.handle)


def _download(entry: Entry, folder: Path, final: Path, progress: _Progress) -> None:
    url = entry.url if re.match(r"[a-zA-Z][a-zA-Z0-9+.-]*://", entry.url) else f"{_endpoint()}/{entry.url}"
    try:
        linked_size, linked_sha256 = _linked(url)
    except urllib.error.HTTPError as error:
        raise _http_failure(error, url) from None
    except (urllib.error.URLError, OSError, http.client.HTTPException) as error:
        raise _unreachable(_why(error)) from None
    temp = _claim_partial(folder, entry.file)
    try:
        for attempt in range(_ATTEMPTS):
            try:
                held, total, fetched, digests = _fetch(entry, url, temp, entry.size or linked_size, progress)
                break
            except _Transient as failure:
                if attempt + 1 == _ATTEMPTS:
                    raise ModelError(str(failure)) from None
            time.sleep(2**attempt)
        _verify(entry, temp, held, linked_size or total, linked_sha256, digests, url)
        try:
            os.replace(temp, final)
        except PermissionError:
            # Windows refuses to replace a file another process placed a
            # moment ago; that file passed the same checks.
            if not final.is_file():
                raise
            temp.unlink()
        progress.finish(final, held, fetched)
    except OSError as error:
        # What a full disk left is a true start of the file, for the next attempt to resume.
        full = error.errno == errno.ENOSPC
        raise ModelError(f"writing {entry.file} into {folder} failed: {error.strerror}"
                         + ("; free some space there or set WHISPER_INF_MODELS to another folder" if full else "")
                         ) from None
    finally:
        if temp.exists() and temp.stat().st_size == 0:
            temp.unlink()


def _verify(entry: Entry, temp: Path, held: int, size: Optional[int], sha256: Optional[str],
            digests: dict[str, str], url: str) -> None:
    """Every check a download passes before its rename; a failure deletes it
    and names the check, the expected value and the actual one."""
    checks = [("size", size, held), ("catalogue's size", entry.size, held),
              ("SHA-256", sha256, digests["SHA-256"]), ("catalogue's SHA-256", entry.sha256, digests["SHA-256"]),
              ("catalogue's SHA-1", entry.sha1, digests["SHA-1"])]
    for what, expected, actual in checks:
        if expected is not None and expected != actual:
            temp.unlink()
            raise ModelError(f"{entry.file} from {url} failed its {what} check: expected {expected}, got {actual}; "
                             "nothing was kept: try again, or check the mirror")


def find(name: str) -> Entry:
    """The catalogue's entry for name, or ModelError listing close matches."""
    entries = catalog()
    if name in entries:
        return entries[name]
    close = difflib.get_close_matches(name, entries, n=5, cutoff=0.6)
    raise ModelError(f"{name!r} is no model name" + (f"; did you mean {', '.join(close)}?" if close else "")
                     + " (whisper_inf.MODELS holds the published ones; WHISPER_INF_MODEL_CATALOG names a file "
                     "that adds others)")


def download_model(name: str, progress: bool = True) -> str:
    """The path of the named model in the cache, downloaded and verified
    first if it is not there yet.

    A download reports on standard error: an updating line on a terminal,
    else one line at the end; progress=False silences it.
    """
    entry = find(name)
    folder = cache_folder()
    final = folder / entry.file
    if final.is_file():
        return str(final)
    if _offline():
        raise ModelError(f"{entry.file} is not in the cache {folder} and offline mode (WHISPER_INF_OFFLINE or "
                         "HF_HUB_OFFLINE) forbids downloading it: download it where the network is reachable "
                         "and copy it there")
    try:
        folder.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        raise ModelError(f"the model cache {folder} can't be made: {error.strerror}; "
                         "set WHISPER_INF_MODELS to another folder") from None
    with _FolderLock(folder):
        # Another process may have finished it while this one waited.
        if not final.is_file():
            _download(entry, folder, final, _Progress(entry.name, progress))
    return str(final)
