#!/usr/bin/env python3
"""Measures whisper-inf-server; run by bench/server.sh, which builds and
generates what it names.

    server.py --build DIR --data DIR --out DIR [PART...]   (PART: overhead fairness throughput memory workers report)

Each part writes its raw figures to OUT/PART.json; `report` (always run last)
turns the parts found there into bench/SERVER-RESULTS.md. Every server is
started here on a free loopback port and stopped here.
"""
import argparse
import ctypes
import http.client
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time
import uuid
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
LANGUAGE = "en"  # given to every contender, so none spends time detecting it


def load_average():
    return " ".join(Path("/proc/loadavg").read_text().split()[:3])


def percentile(values, p):
    """Nearest-rank percentile."""
    ordered = sorted(values)
    return ordered[max(0, min(len(ordered) - 1, round(p / 100 * len(ordered) + 0.5) - 1))]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kb(pid, key="VmRSS"):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return 0


def children(pid):
    found = []
    for task in Path(f"/proc/{pid}/task").iterdir():
        found += [int(c) for c in (task / "children").read_text().split()]
    return found


class Server:
    """A server process on loopback, its standard error in a log file."""

    def __init__(self, argv, log, port=None, cwd=None):
        self.log_path = log
        self.log = open(log, "w")
        self.proc = subprocess.Popen(argv, stdout=self.log, stderr=subprocess.STDOUT, cwd=cwd)
        self.port = port

    def wait_ours(self, workers, timeout=300):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                sys.exit(f"the server ended: see {self.log_path}")
            text = Path(self.log_path).read_text()
            match = re.search(r"listening on http://[^:]+:(\d+)", text)
            if match:
                self.port = int(match.group(1))
                status, body, _ = request(self.port, "GET", "/metrics")
                ready = re.search(r"^whisper_inf_ready_workers (\d+)", body.decode(), re.M)
                if status == 200 and ready and int(ready.group(1)) == workers:
                    return self
            time.sleep(0.2)
        sys.exit(f"the server did not get ready: see {self.log_path}")

    def wait_listening(self, timeout=300):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                sys.exit(f"the server ended: see {self.log_path}")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return self
            except OSError:
                time.sleep(0.2)
        sys.exit(f"the server did not listen: see {self.log_path}")

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=90)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


def request(port, method, path, body=None, headers=None, timeout=3600):
    """One request on a connection of its own: (status, body, seconds)."""
    start = time.perf_counter()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        response = conn.getresponse()
        data = response.read()
        return response.status, data, time.perf_counter() - start
    finally:
        conn.close()


def multipart(fields, file_path):
    """(content type, list of body pieces: bytes, or a Path sent as a file)."""
    boundary = uuid.uuid4().hex
    head = b"".join(
        f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n{value}\r\n'.encode()
        for name, value in fields.items())
    head += (f'--{boundary}\r\nContent-Disposition: form-data; name="file"; filename="{file_path.name}"\r\n'
             f"Content-Type: application/octet-stream\r\n\r\n").encode()
    return f"multipart/form-data; boundary={boundary}", [head, file_path, f"\r\n--{boundary}--\r\n".encode()]


def post_file(port, path, fields, file_path):
    """POSTs a form with Content-Length, the file read as it is sent: (status, body, seconds)."""
    content_type, pieces = multipart(fields, file_path)
    length = sum(p.stat().st_size if isinstance(p, Path) else len(p) for p in pieces)
    start = time.perf_counter()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=3600)
    try:
        conn.putrequest("POST", path)
        conn.putheader("Content-Type", content_type)
        conn.putheader("Content-Length", str(length))
        conn.endheaders()
        for piece in pieces:
            if isinstance(piece, Path):
                with open(piece, "rb") as f:
                    while chunk := f.read(1 << 20):
                        conn.send(chunk)
            else:
                conn.send(piece)
        response = conn.getresponse()
        data = response.read()
        return response.status, data, time.perf_counter() - start
    finally:
        conn.close()


class Contender:
    """How to ask one server for a transcription."""

    def __init__(self, name, path, fields):
        self.name, self.path, self.fields = name, path, fields

    def transcribe(self, port, file_path):
        status, body, seconds = post_file(port, self.path, self.fields, file_path)
        if status != 200:
            raise RuntimeError(f"{self.name}: {status} {body[:300]!r}")
        return seconds


OURS = Contender("ours", "/v1/audio/transcriptions", {"model": "whisper-1", "language": LANGUAGE})
THEIRS = Contender("theirs", "/inference", {"response_format": "json", "language": LANGUAGE})


class Paths:
    def __init__(self, args):
        self.build = Path(args.build)
        self.data = Path(args.data)
        self.out = Path(args.out)
        self.server = self.build / "whisper-inf-server"
        self.library = self.build / "libtovandel-whispercpp-transcription-inference.so"
        self.engine_lib = Path(args.engine) / "lib"
        self.theirs = Path(args.theirs)
        self.batch = Path(args.batch)

    def ours(self, model, workers, *extra):
        return [str(self.server), "-m", str(self.data / model), "--port", "0", "--workers", str(workers),
                *extra]


def save(paths, part, figures):
    figures["load_after"] = load_average()
    (paths.out / f"{part}.json").write_text(json.dumps(figures, indent=1))
    print(json.dumps({k: v for k, v in figures.items() if not isinstance(v, list)}, indent=1))


def overhead(paths):
    """Request latency minus the library's own time for the same file: each of
    50 rounds times whisper_inf_transcribe in this process and one request to a
    one-worker server, in turn, with the same model and file."""
    model, wav, rounds = "test-model.bin", paths.data / "10s.wav", 50
    library = ctypes.CDLL(str(paths.library))
    library.whisper_inf_load.argtypes = [ctypes.c_char_p]
    library.whisper_inf_transcribe.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_int]
    library.whisper_inf_transcribe.restype = ctypes.c_void_p
    library.whisper_inf_free.argtypes = [ctypes.c_void_p]
    # The library's diagnostics go to a file, not between the figures.
    saved_stderr = os.dup(2)
    with open(paths.out / "overhead-library.log", "w") as log:
        os.dup2(log.fileno(), 2)
    try:
        if library.whisper_inf_load(str(paths.data / model).encode()) != 0:
            sys.exit("the library can't load the model")

        def in_process():
            start = time.perf_counter()
            document = library.whisper_inf_transcribe(str(wav).encode(), LANGUAGE.encode(), 0, 0)
            seconds = time.perf_counter() - start
            if not document:
                sys.exit("the library failed to transcribe")
            library.whisper_inf_free(document)
            return seconds

        server = Server(paths.ours(model, 1), paths.out / "overhead-server.log").wait_ours(1)
        load_before = load_average()
        try:
            for _ in range(3):  # the page cache and both processes' first runs
                in_process()
                OURS.transcribe(server.port, wav)
            trace = paths.out / "overhead-worker.trace"
            tracer = subprocess.Popen(["strace", "-ttt", "-T", "-s", "40", "-e", "trace=read,write", "-o", str(trace),
                                       "-p", str(children(server.proc.pid)[0])], stderr=subprocess.PIPE)
            tracer.stderr.readline()  # attached
            library_s, request_s = [], []
            for i in range(rounds):
                if i % 2:
                    request_s.append(OURS.transcribe(server.port, wav))
                    library_s.append(in_process())
                else:
                    library_s.append(in_process())
                    request_s.append(OURS.transcribe(server.port, wav))
            tracer.terminate()
            tracer.wait()
        finally:
            server.stop()
    finally:
        os.dup2(saved_stderr, 2)
        os.close(saved_stderr)
    worker_s = worker_times(trace)
    if len(worker_s) != rounds:
        sys.exit(f"{trace}: {len(worker_s)} jobs traced, not {rounds}")
    traced = [r - w for r, w in zip(request_s, worker_s)]
    paired = [r - l for r, l in zip(request_s, library_s)]
    save(paths, "overhead", {
        "model": model, "file": wav.name, "rounds": rounds, "load_before": load_before,
        "median_ms": statistics.median(traced) * 1000, "p95_ms": percentile(traced, 95) * 1000,
        "paired_median_ms": statistics.median(paired) * 1000, "paired_p95_ms": percentile(paired, 95) * 1000,
        "request_s": request_s, "worker_s": worker_s, "library_s": library_s})


def worker_times(trace):
    """The worker's seconds per job, from its trace: from the end of the read
    that brought the job (strace stamps a call when it starts, -T gives how
    long it took) to the start of the write of its answer."""
    times, job_end = [], None
    for line in Path(trace).read_text().splitlines():
        job = re.match(r'(\d+\.\d+) read\(0, "job .*<(\d+\.\d+)>$', line)
        answer = re.match(r'(\d+\.\d+) write\(\d+, "(done|failed|bad_audio) ', line)
        if job:
            job_end = float(job[1]) + float(job[2])
        elif answer and job_end is not None:
            times.append(float(answer[1]) - job_end)
            job_end = None
    return times


def long_and_short(contender, port, long_wav, short_wav, shorts, head_start):
    """One long request, and `shorts` short ones sent at once `head_start`
    seconds after it began; each on a connection of its own."""
    results = {}
    long_thread = threading.Thread(
        target=lambda: results.__setitem__("long", contender.transcribe(port, long_wav)))
    long_thread.start()
    time.sleep(head_start)
    with ThreadPoolExecutor(shorts) as pool:
        short_s = list(pool.map(lambda _: contender.transcribe(port, short_wav), range(shorts)))
    long_thread.join()
    return results["long"], short_s


def fairness(paths):
    """A 10-minute request, and while it runs ten 5-second ones: ours with 2
    workers against the engine's own example server, the base-size model."""
    model, shorts, head_start = "model-base.bin", 10, 5
    long_wav, short_wav = paths.data / "10min.wav", paths.data / "5s.wav"
    figures = {"model": model, "shorts": shorts, "head_start_s": head_start, "load_before": load_average()}
    # The queue holds every short request: past it the server would answer 429.
    ours = Server(paths.ours(model, 2, "--queue", "16"), paths.out / "fairness-ours.log").wait_ours(2)
    try:
        OURS.transcribe(ours.port, short_wav)  # the page cache
        figures["ours_long_s"], figures["ours_short_s"] = long_and_short(
            OURS, ours.port, long_wav, short_wav, shorts, head_start)
        workers = children(ours.proc.pid)
        figures["worker_rss_kb"] = [rss_kb(w) for w in workers]
        figures["worker_peak_rss_kb"] = [rss_kb(w, "VmHWM") for w in workers]
        figures["front_rss_kb"] = rss_kb(ours.proc.pid)
    finally:
        ours.stop()
    figures["load_between"] = load_average()
    # The engine's example server finds its CPU plugins in the current folder;
    # the same engine threads (4) and best-of (5) as the library's settings.
    port = free_port()
    theirs = Server([str(paths.theirs), "-m", str(paths.data / model), "-t", "4", "-bo", "5", "-l", LANGUAGE,
                     "--host", "127.0.0.1", "--port", str(port)],
                    paths.out / "fairness-theirs.log", port=port, cwd=paths.engine_lib).wait_listening()
    try:
        THEIRS.transcribe(port, short_wav)
        figures["theirs_long_s"], figures["theirs_short_s"] = long_and_short(
            THEIRS, port, long_wav, short_wav, shorts, head_start)
    finally:
        theirs.stop()
    figures["ours_median_short_s"] = statistics.median(figures["ours_short_s"])
    figures["theirs_median_short_s"] = statistics.median(figures["theirs_short_s"])
    figures["ratio"] = figures["ours_median_short_s"] / figures["theirs_median_short_s"]
    save(paths, "fairness", figures)


def throughput(paths):
    """40 files at concurrency 4 against a server of 1 and of 2 workers, and
    whisper-inf-batch with as many workers on the same files; THROUGHPUT_ROUNDS
    rounds of the four."""
    model, concurrency = os.environ.get("THROUGHPUT_MODEL", "model-tiny.bin"), 4
    rounds = int(os.environ.get("THROUGHPUT_ROUNDS", "3"))
    files = sorted((paths.data / "many").glob("*.wav"))
    figures = {"model": model, "files": len(files), "concurrency": concurrency, "load_before": load_average(),
               "rounds": rounds, "runs": []}
    for workers in [w for _ in range(rounds) for w in (1, 2)]:
        server = Server(paths.ours(model, workers), paths.out / f"throughput-{workers}.log").wait_ours(workers)
        try:
            OURS.transcribe(server.port, files[0])
            start = time.perf_counter()
            with ThreadPoolExecutor(concurrency) as pool:
                list(pool.map(lambda f: OURS.transcribe(server.port, f), files))
            ours_s = time.perf_counter() - start
        finally:
            server.stop()
        output = paths.out / f"batch-{workers}"
        shutil.rmtree(output, ignore_errors=True)
        start = time.perf_counter()
        subprocess.run([str(paths.batch), "--workers", str(workers), "-m", str(paths.data / model), "-l", LANGUAGE,
                        "-oj", "-o", str(output), str(paths.data / "many")],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        batch_s = time.perf_counter() - start
        empty = paths.out / "empty"
        empty.mkdir(exist_ok=True)
        start = time.perf_counter()
        subprocess.run([str(paths.batch), "--workers", str(workers), "-m", str(paths.data / model),
                        "-o", str(paths.out / "batch-empty"), str(empty)],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        batch_start_s = time.perf_counter() - start
        figures["runs"].append({"workers": workers, "ours_s": ours_s, "batch_s": batch_s,
                                "batch_start_s": batch_start_s, "load": load_average()})
    save(paths, "throughput-" + Path(model).stem, figures)


def chunked_upload(port, size, content_type_boundary):
    """Streams a `size`-byte file part with chunked encoding, as OpenAI's Node
    client sends: (status, body)."""
    boundary = content_type_boundary
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=3600)
    try:
        conn.putrequest("POST", "/v1/audio/transcriptions")
        conn.putheader("Content-Type", f"multipart/form-data; boundary={boundary}")
        conn.putheader("Transfer-Encoding", "chunked")
        conn.endheaders()

        def chunk(data):
            conn.send(f"{len(data):x}\r\n".encode() + data + b"\r\n")

        chunk((f'--{boundary}\r\nContent-Disposition: form-data; name="model"\r\n\r\nwhisper-1\r\n'
               f'--{boundary}\r\nContent-Disposition: form-data; name="file"; filename="big.bin"\r\n'
               "Content-Type: application/octet-stream\r\n\r\n").encode())
        block = b"\x00" * (1 << 20)
        for _ in range(size // len(block)):
            chunk(block)
        chunk(f"\r\n--{boundary}--\r\n".encode())
        conn.send(b"0\r\n\r\n")
        response = conn.getresponse()
        return response.status, response.read()
    finally:
        conn.close()


def memory(paths):
    """The front's resident memory over 1,000 requests, and while a 1 GiB
    upload streams in."""
    model, wav, total, concurrency = "test-model.bin", ROOT / "samples" / "hello.wav", 1000, 4
    figures = {"model": model, "requests": total, "concurrency": concurrency, "load_before": load_average()}
    server = Server(paths.ours(model, 2, "--max-upload", "2G"), paths.out / "memory.log").wait_ours(2)
    try:
        pid = server.proc.pid
        figures["rss_start_kb"] = rss_kb(pid)
        rss = []
        with ThreadPoolExecutor(concurrency) as pool:
            for done in range(0, total, 100):
                list(pool.map(lambda _: OURS.transcribe(server.port, wav), range(100)))
                rss.append(rss_kb(pid))
        figures["rss_every_100_kb"] = rss
        figures["peak_before_upload_kb"] = rss_kb(pid, "VmHWM")
        # Sampled every 20 ms while 1 GiB streams in, with the peak the kernel kept.
        size, samples, streaming = 1 << 30, [], threading.Event()
        streaming.set()

        def sample():
            while streaming.is_set():
                samples.append(rss_kb(pid))
                time.sleep(0.02)

        sampler = threading.Thread(target=sample)
        sampler.start()
        start = time.perf_counter()
        status, body = chunked_upload(server.port, size, uuid.uuid4().hex)
        figures["upload_s"] = time.perf_counter() - start
        streaming.clear()
        sampler.join()
        figures["upload_bytes"] = size
        figures["upload_status"] = status
        figures["upload_answer"] = body.decode(errors="replace")[:300]
        figures["upload_max_sampled_rss_kb"] = max(samples)
        figures["upload_samples"] = len(samples)
        figures["peak_after_upload_kb"] = rss_kb(pid, "VmHWM")
    finally:
        server.stop()
    save(paths, "memory", figures)


def throughput_medians(t):
    """Per worker count, the median of each time over the rounds, and the rates' ratios."""
    medians = []
    for workers in sorted({r["workers"] for r in t["runs"]}):
        runs = [r for r in t["runs"] if r["workers"] == workers]
        m = {k: statistics.median(r[k] for r in runs) for k in ("ours_s", "batch_s", "batch_start_s")}
        m.update(workers=workers, load=runs[-1]["load"], ratio=m["batch_s"] / m["ours_s"],
                 strict=(m["batch_s"] - m["batch_start_s"]) / m["ours_s"])
        medians.append(m)
    return medians


def verdict(met):
    return "**met**" if met else "**not met**"


def workers(paths):
    """A worker's resident memory with each model, idle and after a 5 s request."""
    figures = {"load_before": load_average(), "models": []}
    for model in ("test-model.bin", "model-tiny.bin", "model-base.bin"):
        server = Server(paths.ours(model, 1), paths.out / "workers.log").wait_ours(1)
        try:
            worker = children(server.proc.pid)[0]
            idle_kb = rss_kb(worker)
            OURS.transcribe(server.port, paths.data / "5s.wav")
            figures["models"].append({"model": model, "file_bytes": (paths.data / model).stat().st_size,
                                      "idle_kb": idle_kb, "after_kb": rss_kb(worker),
                                      "peak_kb": rss_kb(worker, "VmHWM"), "front_kb": rss_kb(server.proc.pid)})
        finally:
            server.stop()
    save(paths, "workers", figures)


def report(paths):
    """bench/SERVER-RESULTS.md from the parts measured so far."""
    parts = {p.stem: json.loads(p.read_text()) for p in sorted(paths.out.glob("*.json"))}
    cpu = next((l.split(":", 1)[1].strip() for l in Path("/proc/cpuinfo").read_text().splitlines()
                if l.startswith("model name")), "unknown")
    mb = lambda kb: f"{kb / 1024:.1f} MB"
    ms = lambda s: f"{s * 1000:.0f} ms"
    load = lambda f: f"load average {f['load_before']} before, {f['load_after']} after"
    lines = ["# whisper-inf-server: measured", "",
             f"Written by `bench/server.sh` on {time.strftime('%Y-%m-%d %H:%M', time.gmtime())} UTC from the "
             "raw figures of its parts, each measured on its own (rerun one with `bench/server.sh BUILD_DIR "
             f"PART`). Machine: {cpu}, {os.cpu_count()} cores, shared with other developers' builds and tests, so "
             "each part gives the 1/5/15-minute load average around it. Every server ran on loopback; requests "
             "name the language (`en`), so no contender spends time detecting it.", "",
             "## Goals", "", "| goal | measured | |", "| --- | --- | --- |"]
    o, f, m = (parts.get(k) for k in ("overhead", "fairness", "memory"))
    throughputs = [v for k, v in parts.items() if k.startswith("throughput-")]
    if o:
        lines.append(f"| overhead of a request over its worker's own time (traced), 10 s WAV: median ≤ 5 ms | "
                     f"median {o['median_ms']:.1f} ms, 95th percentile {o['p95_ms']:.1f} ms | "
                     f"{verdict(o['median_ms'] <= 5)} |")
    if f:
        lines.append(f"| median latency of 5 s requests while a 10-minute one runs: ours (2 workers) ≤ 0.25× the "
                     f"engine's example server | {f['ours_median_short_s']:.1f} s against "
                     f"{f['theirs_median_short_s']:.1f} s: {f['ratio']:.2f}× | {verdict(f['ratio'] <= 0.25)} |")
    for t in throughputs:
        for run in throughput_medians(t):
            lines.append(f"| throughput, {t['files']} files at concurrency {t['concurrency']}, {t['model']}, "
                         f"{run['workers']} worker(s): ≥ 0.95× whisper-inf-batch | {run['strict']:.2f}× against the "
                         f"batch less its cluster's start and stop ({run['ratio']:.2f}× with them) | "
                         f"{verdict(run['strict'] >= 0.95)} |")
    if m:
        rss = m["rss_every_100_kb"]
        lines.append(f"| the front's resident memory after 1,000 requests against after 100: flat (grown by at most "
                     f"1 MB) | {mb(rss[0])} → {mb(rss[-1])} | {verdict(rss[-1] - rss[0] <= 1024)} |")
        lines.append(f"| the front while a 1 GiB upload streams in: ≤ 64 MB | at most {mb(m['upload_max_sampled_rss_kb'])} "
                     f"sampled; peak of the process's life {mb(m['peak_after_upload_kb'])} | "
                     f"{verdict(m['peak_after_upload_kb'] <= 64 * 1024)} |")
    if o:
        lines += ["", "## Overhead", "",
                  f"{o['rounds']} requests for `{o['file']}` with the {o['model']} to a server with one worker "
                  f"({load(o)}). A request's latency runs from connecting to the last byte of the answer. The "
                  "server reports no time of its worker's own, so the worker is traced (`strace -ttt -T -e "
                  "trace=read,write` on its main thread): its time for a job runs from the end of the read that "
                  "brings the job to the start of the write of its answer, and the overhead of a request is its "
                  "latency minus that. As a check without tracing, each request is paired with a run of "
                  "`whisper_inf_transcribe` on the same file in the measuring process (the library, the model "
                  "loaded once, taking turns with the request): latency minus the library's time.", "",
                  "| | median | 95th percentile |", "| --- | --- | --- |"]
        for name, key in (("request latency", "request_s"), ("the worker's time for the job (traced)", "worker_s"),
                          ("`whisper_inf_transcribe` in process", "library_s")):
            lines.append(f"| {name} | {statistics.median(o[key]) * 1000:.1f} ms | "
                         f"{percentile(o[key], 95) * 1000:.1f} ms |")
        lines += [f"| overhead: latency − the worker's time | {o['median_ms']:.1f} ms | {o['p95_ms']:.1f} ms |",
                  f"| latency − the library's time in process | {o['paired_median_ms']:.1f} ms | "
                  f"{o['paired_p95_ms']:.1f} ms |", ""]
        for name, key in (("Request", "request_s"), ("Worker", "worker_s"), ("Library", "library_s")):
            lines += [f"{name} seconds: " + ", ".join(f"{v:.4f}" for v in o[key]) + ".", ""]
        lines.pop()
    if f:
        lines += ["", "## Fairness: short requests behind a long one", "",
                  f"The {f['model']} (the published base size, 75 text tokens a window), a 10-minute WAV and, "
                  f"{f['head_start_s']} s after it was sent, {f['shorts']} requests for a 5 s WAV at once, each on a "
                  "connection of its own. Ours: 2 workers, `--queue 16` (the default, 8, would answer the tenth 429). "
                  "Theirs: the engine's example server `whisper-server` built from the engine's source against the same "
                  "engine libraries, `-t 4 -bo 5` as the library decodes, its own `/inference` path. "
                  f"{load(f)}; load average {f['load_between']} between the two.", "",
                  "| | 10-minute request | 5 s requests: median | fastest | slowest |", "| --- | --- | --- | --- | --- |"]
        for who in ("ours", "theirs"):
            short = f[f"{who}_short_s"]
            lines.append(f"| {who} | {f[f'{who}_long_s']:.1f} s | {statistics.median(short):.1f} s | "
                         f"{min(short):.1f} s | {max(short):.1f} s |")
        lines += ["", "Seconds of the short requests, ours: " + ", ".join(f"{s:.2f}" for s in f["ours_short_s"]) +
                  "; theirs: " + ", ".join(f"{s:.2f}" for s in f["theirs_short_s"]) + ".", "",
                  "Resident memory of ours afterwards: each worker " +
                  " and ".join(mb(k) for k in f["worker_rss_kb"]) + " (peaks " +
                  " and ".join(mb(k) for k in f["worker_peak_rss_kb"]) + "), the front " + mb(f["front_rss_kb"]) + "."]
    for t in throughputs:
        lines += ["", f"## Throughput against whisper-inf-batch: {t['model']}", "",
                  f"{t['files']} WAV files of 5 s with the {t['model']}; ours at concurrency {t['concurrency']} "
                  "(each of 4 clients sends the next file when its answer comes), the server started beforehand; "
                  "`whisper-inf-batch --workers N -oj` on the folder of the same files, its time including starting "
                  "and stopping its local cluster, shown apart as measured with an empty folder. Medians of "
                  f"{t.get('rounds', 1)} round(s) of the four runs. {load(t)}.", "",
                  "| workers | ours | files a second | batch | of which start and stop | files a second | ours ÷ batch (rate) | load after the last |",
                  "| --- | --- | --- | --- | --- | --- | --- | --- |"]
        for run in throughput_medians(t):
            lines.append(f"| {run['workers']} | {run['ours_s']:.1f} s | {t['files'] / run['ours_s']:.2f} | "
                         f"{run['batch_s']:.1f} s | {run['batch_start_s']:.1f} s | {t['files'] / run['batch_s']:.2f} | "
                         f"{run['ratio']:.2f}× | {run['load']} |")
        lines += ["", "Every run (workers: ours, batch, its start and stop, in seconds): " + "; ".join(
            f"{r['workers']}: {r['ours_s']:.2f}, {r['batch_s']:.2f}, {r['batch_start_s']:.2f}" for r in t["runs"]) + "."]
    if m:
        lines += ["", "## Memory of the front", "",
                  f"A server of 2 workers with the {m['model']}, `--max-upload 2G`: {m['requests']} requests for "
                  f"`samples/hello.wav` at concurrency {m['concurrency']}, the front's resident memory read after "
                  f"every 100; then one upload of {m['upload_bytes'] >> 20} MiB streamed with chunked encoding (as "
                  "OpenAI's Node client sends), the front's resident memory sampled every 20 ms "
                  f"({m['upload_samples']} samples) and its peak (VmHWM) read afterwards. {load(m)}.", "",
                  f"- at start: {mb(m['rss_start_kb'])}",
                  "- after every 100 requests: " + ", ".join(mb(k) for k in m["rss_every_100_kb"]),
                  f"- peak before the upload: {mb(m['peak_before_upload_kb'])}",
                  f"- during the upload ({m['upload_s']:.1f} s): at most {mb(m['upload_max_sampled_rss_kb'])}; "
                  f"peak afterwards {mb(m['peak_after_upload_kb'])}",
                  f"- the upload's answer: {m['upload_status']} `{m['upload_answer']}`"]
    w = parts.get("workers")
    if w:
        lines += ["", "## A worker's memory", "",
                  f"One worker per model, its resident memory once the model is loaded and after one request for a "
                  f"5 s WAV ({load(w)}).", "",
                  "| model | file | idle | after the request | peak | the front |", "| --- | --- | --- | --- | --- | --- |"]
        for m in w["models"]:
            lines.append(f"| {m['model']} | {m['file_bytes'] / 1e6:.1f} MB | {mb(m['idle_kb'])} | {mb(m['after_kb'])} | "
                         f"{mb(m['peak_kb'])} | {mb(m['front_kb'])} |")
    Path(sys.argv[0]).resolve().parent.joinpath("SERVER-RESULTS.md").write_text("\n".join(lines) + "\n")


def main():
    parser = argparse.ArgumentParser()
    for name in ("build", "data", "out", "engine", "theirs", "batch"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("parts", nargs="*", default=["overhead", "fairness", "throughput", "memory", "workers"])
    args = parser.parse_args()
    paths = Paths(args)
    paths.out.mkdir(parents=True, exist_ok=True)
    parts = {"overhead": overhead, "fairness": fairness, "throughput": throughput, "memory": memory,
             "workers": workers}
    for part in args.parts:
        if part != "report":
            print(f"{part}: load average {load_average()}", flush=True)
            parts[part](paths)
    report(paths)


if __name__ == "__main__":
    main()
