"""Every host's model download against the loopback mirror (model_mirror.py),
one table of cases for all:

    model_download_test.py WORK MODEL python|node
    model_download_test.py WORK MODEL -- COMMAND...

COMMAND NAME must download the named model, print its path as its last line
and exit 0, or exit non-zero saying why on standard error; "python" and
"node" run the binding's download from this checkout. Exit status 77 when
nginx is not installed. The full-disk case mounts a small tmpfs on its cache
folder, which needs root; elsewhere it is skipped, saying so.
"""
from __future__ import annotations

import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
from model_mirror import NGINX, Mirror  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
# Each binding's download needs no native library: a copy of its module,
# with the catalogue its package carries, is enough.
BINDINGS = {
    "python": ("bindings/python/whisper_inf",
               [sys.executable, "-c", "import sys, whisper_inf; print(whisper_inf.download_model(sys.argv[1]))"]),
    "node": ("bindings/node",
             ["node", "-e", "require(process.env.NODE_MODELS).downloadModel(process.argv[1]).then(console.log, "
                            "(error) => { console.error(error.message); process.exitCode = 1; })"]),
}

# name, model, extra environment, whether it succeeds, text its message holds
# ({url} and {dead} filled in), what the cache holds before (the model, a
# partial file a dead process left, one as long as the model, or nothing on a
# full disk), whether the mirror is asked (or a pattern of a request it logs).
CASES = [
    ("fetches and verifies", "test-model", {}, True, "", None, True),
    ("uses the cache", "test-model", {}, True, "", "model", False),
    ("starts over when the server ignores the range", "whole", {}, True, "", "partial", r'200 "bytes=2000-"'),
    ("starts over from a partial as long as the file", "test-model", {}, True, "", "whole partial", True),
    ("stops an endless body", "endless", {}, False, "sent more than the 300000 bytes it announced for endless",
     None, True),
    ("stops a body longer than X-Linked-Size", "long", {}, False,
     "sent more than the 300000 bytes it announced for long", None, True),
    ("starts over after a 206 of another start", "wrong-range", {}, True, "", "partial",
     r'(?s)206 "bytes=2000-" /wrong-range/.*200 "" /wrong-range/'),
    ("ends a stall and resumes", "stall", {}, True, "", None, r'(?s)200 "" /stall/.*\n206 "bytes=100000-" /stall/'),
    ("says where a download broke off", "cut", {}, False, "broke off after 200000 of 300000 bytes", None, True),
    ("ignores an X-Linked-Size too large for a number", "huge-size", {}, True, "", None, True),
    ("says the disk is full", "test-model", {}, False, "free some space there or set WHISPER_INF_MODELS",
     "full disk", True),
    ("retries a busy server, then says so", "busy", {}, False, "HTTP 503", None, True),
    ("refuses a corrupted file", "corrupt", {}, False, "SHA-256 check: expected", None, True),
    ("names a missing file's URL", "missing", {}, False, "{url}", None, True),
    ("asks for a token", "private", {}, False, "HF_TOKEN", None, True),
    ("sends the token", "private", {"HF_TOKEN": Mirror.TOKEN}, True, "", None, True),
    ("stays offline, missing", "test-model", {"WHISPER_INF_OFFLINE": "1"}, False, "offline", None, False),
    ("stays offline, cached", "test-model", {"HF_HUB_OFFLINE": "1"}, True, "", "model", False),
    ("names an unreachable endpoint", "test-model", {"WHISPER_INF_MODEL_ENDPOINT": "{dead}"}, False,
     "{dead}", None, False),
    ("suggests close names", "test-modle", {}, False, "test-model", None, False),
]


def sha256(path: Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


def run(host: list[str], name: str, environment: dict[str, str], **options) -> subprocess.CompletedProcess:
    return subprocess.run(host + [name], env={**os.environ, **environment}, capture_output=True, text=True,
                          timeout=120, **options)


def check(failures: list[str], case: str, condition: bool, detail: object) -> None:
    if not condition:
        failures.append(f"{case}: {detail}")


def mount_full_disk(cache: Path) -> str:
    """Mounts a tmpfs smaller than the test model on `cache`; why not, else."""
    mount = shutil.which("mount")
    if mount is None or os.geteuid() != 0:
        return "mounting a tmpfs needs root and mount"
    done = subprocess.run([mount, "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(cache)], capture_output=True,
                          text=True)
    return "" if done.returncode == 0 else f"mount -t tmpfs failed: {done.stderr.strip()}"


def leftovers(cache: Path, entry: dict, succeeds: bool) -> list[str]:
    """What the cache holds beyond the whole file, when the download
    succeeds, and partial files to resume from: shorter than announced and
    the start of the file."""
    stored = (cache.parent / "storage" / entry["sha256"]).read_bytes() if "sha256" in entry else b""
    partial = re.escape(entry.get("file", "")) + r"\.\d+-\w+\.part"
    wrong = []
    for path in sorted(cache.iterdir()):
        size = path.stat().st_size
        if size > len(stored):
            wrong.append(f"{path.name} of {size} bytes, more than the {len(stored)} announced")
        elif path.name == entry.get("file") and succeeds and sha256(path) == entry["sha256"]:
            continue
        elif not (re.fullmatch(partial, path.name) and size < len(stored) and path.read_bytes() == stored[:size]):
            wrong.append(f"{path.name} of {size} bytes")
    return wrong


def table(mirror: Mirror, host: list[str], failures: list[str]) -> None:
    dead = f"http://127.0.0.1:{mirror.port + 1 if mirror.port < 65535 else 1}"
    for index, (case, name, extra, succeeds, message, before, asks) in enumerate(CASES):
        cache = mirror.work / f"cache-{index}"
        cache.mkdir()
        entry = mirror.entries.get(name, {})
        stored = mirror.work / "storage" / entry.get("sha256", "-")
        if before == "model":
            shutil.copy(stored, cache / entry["file"])
        elif before in ("partial", "whole partial"):  # no process has this id: Linux's largest is 4194304
            (cache / f"{entry['file']}.4194305-0123456789abcdef.part").write_bytes(
                b"not the file's start" * 100 if before == "partial" else bytes(stored.stat().st_size))
        elif before == "full disk" and (why := mount_full_disk(cache)):
            print(f"skipped {case!r}: {why}")
            continue
        environment = {**mirror.environment, "WHISPER_INF_MODELS": str(cache)}
        environment.update({key: value.format(dead=dead) for key, value in extra.items()})
        asked = len(mirror.requests())
        try:
            result = run(host, name, environment)
            kept = sorted(path.name for path in cache.iterdir())
            wrong = leftovers(cache, entry, succeeds)
        finally:
            if before == "full disk":
                subprocess.run(["umount", str(cache)], check=True)
        words = message.format(dead=dead, url=f"{mirror.endpoint}/{entry.get('url')}")
        requests = mirror.requests()[asked:]
        check(failures, case, (result.returncode == 0) == succeeds, f"exit status {result.returncode}: {result.stderr}")
        check(failures, case, words in result.stderr, f"no {words!r} in {result.stderr!r}")
        if isinstance(asks, str):
            check(failures, case, re.search(asks, "\n".join(requests)), f"no {asks!r} in the requests {requests}")
        else:
            check(failures, case, bool(requests) == asks, f"mirror asked: {requests}")
        if name == "busy":  # the first try and three more
            check(failures, case, sum(line.startswith("503") for line in requests) == 4, f"tries: {requests}")
        check(failures, case, (entry.get("file") in kept) == succeeds and not wrong, f"cache holds {kept}: {wrong}")
        if succeeds:
            lines = result.stdout.splitlines()
            # A Windows program under Wine prints its own separator.
            printed = Path(lines[-1].replace("\\", "/")) if lines else None
            check(failures, case, printed == cache / entry["file"], f"printed {lines}")


def resume(mirror: Mirror, host: list[str], failures: list[str]) -> None:
    """A download killed mid-file resumes from what it left."""
    cache = mirror.work / "cache-resume"
    cache.mkdir()
    environment = {**mirror.environment, "WHISPER_INF_MODELS": str(cache)}
    first = subprocess.Popen(host + ["slow"], env={**os.environ, **environment}, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, start_new_session=True)
    while first.poll() is None and not any(part.stat().st_size > 1 << 20 for part in cache.glob("*.part")):
        time.sleep(0.05)
    os.killpg(first.pid, signal.SIGKILL)
    first.wait()
    result = run(host, "slow", environment)
    check(failures, "resumes", result.returncode == 0, result.stderr)
    ranged = [line for line in mirror.requests() if line.startswith('206 "bytes=') and "/slow/" in line]
    check(failures, "resumes", ranged, f"no ranged request to /slow/ in {mirror.requests()}")
    check(failures, "resumes", sorted(path.name for path in cache.iterdir()) == ["ggml-slow.bin"],
          f"cache holds {list(cache.iterdir())}")


def concurrent(mirror: Mirror, host: list[str], failures: list[str]) -> None:
    """Two downloads of one model at once: both succeed, one whole file."""
    cache = mirror.work / "cache-concurrent"
    cache.mkdir()
    environment = {**os.environ, **mirror.environment, "WHISPER_INF_MODELS": str(cache)}
    both = [subprocess.Popen(host + ["slow"], env=environment, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True) for _ in range(2)]
    for process in both:
        out, err = process.communicate(timeout=120)
        check(failures, "two at once", process.returncode == 0, err)
    check(failures, "two at once", sorted(path.name for path in cache.iterdir()) == ["ggml-slow.bin"],
          f"cache holds {list(cache.iterdir())}")
    check(failures, "two at once", sha256(cache / "ggml-slow.bin") == mirror.entries["slow"]["sha256"],
          "the cached file differs")


def main(argv: list[str]) -> int:
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    if NGINX is None:
        print("skipped: nginx is not installed (scripts/setup.sh installs it)")
        return 77
    work, model = Path(argv[0]), Path(argv[1])
    if argv[2] in BINDINGS:
        binding, host = BINDINGS[argv[2]]
        source = work.with_name(f"{work.name}-binding") / Path(binding).name
        shutil.rmtree(source.parent, ignore_errors=True)
        shutil.copytree(ROOT / binding, source)
        shutil.copy(ROOT / "tools/models.json", source)
        os.environ.update(PYTHONPATH=str(source.parent), NODE_MODELS=str(source / "models.js"))
    else:
        host = argv[3:]
    failures: list[str] = []
    with Mirror(work, model) as mirror:
        for test in (table, resume, concurrent):
            test(mirror, host, failures)
    for failure in failures:
        print("FAILED", failure)
    print(f"{len(CASES) + 2 - len({f.split(':')[0] for f in failures})} of {len(CASES) + 2} cases passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
