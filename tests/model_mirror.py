"""A model mirror on loopback, shaped like the model hub: Debian's nginx,
started on a free port, serving generated models with the hub's headers.

    model_mirror.py WORK MODEL -- COMMAND...

starts it in WORK (emptied first), runs COMMAND with the variables below set,
stops it and exits with COMMAND's status. Tests in Python use Mirror directly.

  WHISPER_INF_MODEL_ENDPOINT  http://127.0.0.1:PORT
  WHISPER_INF_MODEL_CATALOG   WORK/catalog.json, pinning the hashes of:
      test-model  a copy of MODEL, loadable
      slow        3 MiB served at 1 MiB/s, to be cut and resumed
      whole       served whole (200) whatever Range asks
      busy        its storage answers 503, always
      corrupt     served with one byte changed, its headers those of the original
      private     answers 401 without "Authorization: Bearer <Mirror.TOKEN>"
      missing     404
      huge-size   its X-Linked-Size too large for a 64-bit number
    and 300,000 bytes each, from a storage server that misbehaves (below):
      endless     an endless chunked body
      long        a body twice as long as announced, which only X-Linked-Size
                  announces (no size in the catalogue)
      wrong-range a 206 whose Content-Range starts elsewhere than asked
      stall       the first GET stalls for 35 s after 100,000 bytes
      cut         every GET breaks off after 50,000 bytes
  WHISPER_INF_MODELS          WORK/cache, empty
  MIRROR_LOG                  the access log: "status range uri" per line

Each resolve/main/ URL answers with a redirect to /storage/ (or to the
misbehaving server) carrying X-Linked-Etag (the quoted SHA-256) and
X-Linked-Size, as the hub does. Exit status 77 (skipped) when nginx is not
installed.
"""
from __future__ import annotations

import hashlib
import http.server
import json
import os
import random
import shutil
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

NGINX = shutil.which("nginx", path=os.environ.get("PATH", "") + ":/usr/sbin")
REPOSITORY = "test/models/resolve/main"


def _free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


MISBEHAVING = ("endless", "long", "wrong-range", "stall", "cut")
ENDLESS_LIMIT = (64 << 20, 30.0)  # bytes, seconds: a host that never stops can't fill this machine's disk
STALL = (100_000, 35.0)  # bytes before the stall, its seconds
CUT_AFTER = 50_000


class _Storage(http.server.BaseHTTPRequestHandler):
    """Storage that misbehaves as the first part of the path says, for the
    cases nginx can't serve: /MODE/SHA256."""
    protocol_version = "HTTP/1.1"
    server: "_StorageServer"

    def log_message(self, *_) -> None:
        pass

    def _answer(self, status: int, headers: dict[str, object]) -> None:
        self.server.log(f'{status} "{self.headers.get("Range", "")}" {self.path}')
        self.send_response(status)
        for key, value in {**headers, "Connection": "close"}.items():
            self.send_header(key, str(value))
        self.end_headers()

    def _send(self, data: bytes) -> bool:
        try:
            self.wfile.write(data)
            self.wfile.flush()
            return True
        except OSError:  # the host gave up
            return False

    def do_HEAD(self) -> None:
        self._answer(200, {"Content-Length": len(self.server.files[self.path.rsplit("/", 1)[1]])})

    def do_GET(self) -> None:
        self.close_connection = True
        _, mode, sha256 = self.path.split("/")
        data = self.server.files[sha256]
        asked = self.headers.get("Range", "")
        start = int(asked[6:-1]) if asked.startswith("bytes=") and asked.endswith("-") else 0
        if mode == "endless":
            self._answer(200, {"Transfer-Encoding": "chunked"})
            chunk, sent, began = data[:1 << 16], 0, time.monotonic()
            while sent < ENDLESS_LIMIT[0] and time.monotonic() - began < ENDLESS_LIMIT[1]:
                if not self._send(b"%x\r\n%s\r\n" % (len(chunk), chunk)):
                    return
                sent += len(chunk)
            self._send(b"0\r\n\r\n")
        elif mode == "long":
            self._answer(200, {"Content-Length": 2 * len(data)})
            self._send(data + data)
        elif mode == "stall" and not self.server.stalled.is_set():
            self.server.stalled.set()
            self._answer(200, {"Content-Length": len(data)})
            if self._send(data[:STALL[0]]):
                time.sleep(STALL[1])
                self._send(data[STALL[0]:])
        elif start >= len(data):
            self._answer(416, {"Content-Range": f"bytes */{len(data)}", "Content-Length": 0})
        elif start > 0:
            sent = start // 2 if mode == "wrong-range" else start
            self._answer(206, {"Content-Range": f"bytes {sent}-{len(data) - 1}/{len(data)}",
                               "Content-Length": len(data) - sent})
            self._send(data[sent:sent + CUT_AFTER] if mode == "cut" else data[sent:])
        else:
            self._answer(200, {"Content-Length": len(data)})
            self._send(data[:CUT_AFTER] if mode == "cut" else data)


class _StorageServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False

    def __init__(self, files: dict[str, bytes], log: Path):
        super().__init__(("127.0.0.1", 0), _Storage)
        self.files, self.log_path, self.lock, self.stalled = files, log, threading.Lock(), threading.Event()

    def log(self, line: str) -> None:
        with self.lock, open(self.log_path, "a") as log:
            log.write(line + "\n")


class Mirror:
    TOKEN = "mirror-secret"

    def __init__(self, work: Path, model: Path):
        self.work = Path(work)
        shutil.rmtree(self.work, ignore_errors=True)
        (self.work / "storage").mkdir(parents=True)
        (self.work / "cache").mkdir()
        self.port = _free_port()
        self.endpoint = f"http://127.0.0.1:{self.port}"
        self.cache = self.work / "cache"
        self.log = self.work / "access.log"
        self.catalog = self.work / "catalog.json"
        rng = random.Random(27)
        files = {
            "test-model": Path(model).read_bytes(),
            "slow": rng.randbytes(3 << 20),
            "corrupt": rng.randbytes(1 << 20),
            "private": rng.randbytes(1 << 16),
            "whole": rng.randbytes(1 << 18),
            "busy": rng.randbytes(1 << 10),
            **{name: rng.randbytes(300_000) for name in MISBEHAVING},
            "huge-size": rng.randbytes(1 << 10),
        }
        self.storage = _StorageServer({hashlib.sha256(files[name]).hexdigest(): files[name] for name in MISBEHAVING},
                                      self.log)
        entries, locations = [], []
        for name, data in files.items():
            sha256 = hashlib.sha256(data).hexdigest()
            stored = data if name != "corrupt" else data[:1000] + bytes([data[1000] ^ 1]) + data[1001:]
            (self.work / "storage" / sha256).write_bytes(stored)
            entries.append({"name": name, "file": f"ggml-{name}.bin", "url": f"{REPOSITORY}/ggml-{name}.bin",
                            "sha1": hashlib.sha1(data).hexdigest(), "sha256": sha256,
                            **({"size": len(data)} if name != "long" else {})})
            if name in MISBEHAVING:
                target = f"http://127.0.0.1:{self.storage.server_address[1]}/{name}/{sha256}"
            else:
                target = f"/{name if name in ('slow', 'whole', 'busy') else 'storage'}/{sha256}"
            guard = f'if ($http_authorization != "Bearer {self.TOKEN}") {{ return 401; }}' if name == "private" else ""
            locations.append(f"""
        location = /{REPOSITORY}/ggml-{name}.bin {{
            {guard}
            add_header X-Linked-Etag '"{sha256}"';
            add_header X-Linked-Size {len(data) if name != "huge-size" else "9" * 30};
            return 302 {target};
        }}""")
        entries.append({"name": "missing", "file": "ggml-missing.bin", "url": f"{REPOSITORY}/ggml-missing.bin"})
        self.catalog.write_text(json.dumps(entries, indent=1))
        self.entries = {entry["name"]: entry for entry in entries}
        # Workers of an nginx started by root would otherwise run as nobody,
        # who may not read a private temporary folder.
        (self.work / "nginx.conf").write_text(f"""
daemon off;
worker_processes 1;
{"user root;" if os.geteuid() == 0 else ""}
pid {self.work}/nginx.pid;
error_log {self.work}/error.log;
events {{ worker_connections 64; }}
http {{
    log_format mirror '$status "$http_range" $uri';
    access_log {self.log} mirror;
    client_body_temp_path {self.work}/tmp;
    proxy_temp_path {self.work}/tmp;
    fastcgi_temp_path {self.work}/tmp;
    uwsgi_temp_path {self.work}/tmp;
    scgi_temp_path {self.work}/tmp;
    default_type application/octet-stream;
    server {{
        listen 127.0.0.1:{self.port};
        location /storage/ {{ alias {self.work}/storage/; }}
        location /slow/ {{ alias {self.work}/storage/; limit_rate 1m; }}
        location /whole/ {{ alias {self.work}/storage/; max_ranges 0; }}
        location /busy/ {{ return 503; }}
        {''.join(locations)}
    }}
}}
""")
        self.environment = {"WHISPER_INF_MODEL_ENDPOINT": self.endpoint,
                            "WHISPER_INF_MODEL_CATALOG": str(self.catalog),
                            "WHISPER_INF_MODELS": str(self.cache), "MIRROR_LOG": str(self.log)}
        self.process: subprocess.Popen | None = None

    def __enter__(self) -> "Mirror":
        threading.Thread(target=self.storage.serve_forever, daemon=True).start()
        self.process = subprocess.Popen([NGINX, "-p", str(self.work), "-c", str(self.work / "nginx.conf"),
                                         "-e", str(self.work / "error.log")], stderr=subprocess.DEVNULL)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return self
            except OSError:
                if self.process.poll() is not None:
                    break
                time.sleep(0.05)
        self.__exit__()
        raise RuntimeError("nginx did not start: " + (self.work / "error.log").read_text(errors="replace"))

    def __exit__(self, *_) -> None:
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)
        self.storage.shutdown()
        self.storage.server_close()

    def requests(self) -> list[str]:
        """The access log's lines, "status range uri", in order."""
        return self.log.read_text().splitlines() if self.log.exists() else []


def main(argv: list[str]) -> int:
    if len(argv) < 4 or argv[2] != "--":
        print(__doc__, file=sys.stderr)
        return 2
    if NGINX is None:
        print("skipped: nginx is not installed (scripts/setup.sh installs it)")
        return 77
    with Mirror(Path(argv[0]), Path(argv[1])) as mirror:
        return subprocess.run(argv[3:], env={**os.environ, **mirror.environment}).returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
