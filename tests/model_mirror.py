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
  WHISPER_INF_MODELS          WORK/cache, empty
  MIRROR_LOG                  nginx's access log: "status range uri" per line

Each resolve/main/ URL answers with a redirect to /storage/ carrying
X-Linked-Etag (the quoted SHA-256) and X-Linked-Size, as the hub does.
Exit status 77 (skipped) when nginx is not installed.
"""
from __future__ import annotations

import hashlib
import json
import os
import random
import shutil
import socket
import subprocess
import sys
import time
from pathlib import Path

NGINX = shutil.which("nginx", path=os.environ.get("PATH", "") + ":/usr/sbin")
REPOSITORY = "test/models/resolve/main"


def _free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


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
        }
        entries, locations = [], []
        for name, data in files.items():
            sha256 = hashlib.sha256(data).hexdigest()
            stored = data if name != "corrupt" else data[:1000] + bytes([data[1000] ^ 1]) + data[1001:]
            (self.work / "storage" / sha256).write_bytes(stored)
            entries.append({"name": name, "file": f"ggml-{name}.bin", "url": f"{REPOSITORY}/ggml-{name}.bin",
                            "sha1": hashlib.sha1(data).hexdigest(), "sha256": sha256, "size": len(data)})
            storage = name if name in ("slow", "whole", "busy") else "storage"
            guard = f'if ($http_authorization != "Bearer {self.TOKEN}") {{ return 401; }}' if name == "private" else ""
            locations.append(f"""
        location = /{REPOSITORY}/ggml-{name}.bin {{
            {guard}
            add_header X-Linked-Etag '"{sha256}"';
            add_header X-Linked-Size {len(data)};
            return 302 /{storage}/{sha256};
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
