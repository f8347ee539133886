#!/usr/bin/env python3
"""Measures the Wyoming front of whisper-inf-server on loopback.

  bench/wyoming.py [BUILD_DIR]     (default: build; with whisper-inf-server built)

Latency: a 3-second utterance at 16 kHz, 16-bit mono, sent in 20 ms chunks;
the time from sending audio-stop to reading the transcript, against the time
the same utterance spent in the worker pool (the worker's transcription, its
pipe and any wait for it), which the server's log line gives. What is left
is what the Wyoming front adds. With generated models of the tiny and base
sizes (TEXT_TOKENS text tokens decoded a window, as speech does), as stored by
the published files and quantised to q5_0, the generator's nearest to the
q5_1 files suggested for a Raspberry Pi (MODELS chooses).

Memory: a 10-minute utterance streamed in 20 ms chunks as fast as the front
takes it; the front's peak resident memory (VmHWM) against its memory before.
"""
import json
import math
import os
import queue
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from array import array

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
RUNS = int(os.environ.get("RUNS", "20"))
MODELS = os.environ.get("MODELS", "tiny base tiny-q5_0 base-q5_0").split()  # SIZE or SIZE-TYPE
TEXT_TOKENS = os.environ.get("TEXT_TOKENS", "75")
RATE = 16000


def samples(seconds):
    count = int(seconds * RATE)
    return array("h", [int(8000 * math.sin(2 * math.pi * 440 * i / RATE)) for i in range(count)]).tobytes()


def send(sock, kind, data=None, payload=b""):
    header = {"type": kind}
    if data is not None:
        header["data"] = data
    if payload:
        header["payload_length"] = len(payload)
    sock.sendall(json.dumps(header).encode() + b"\n" + payload)


def utterance(port, pcm):
    """Seconds from audio-stop to the transcript."""
    audio = {"rate": RATE, "width": 2, "channels": 1}
    with socket.create_connection(("127.0.0.1", port), timeout=600) as sock:
        # As asyncio's transports, Home Assistant's among them, do: with Nagle's
        # algorithm the small audio-stop can wait for the server's delayed
        # acknowledgement of the last chunk, up to 40 ms.
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        stream = sock.makefile("rb")
        send(sock, "transcribe", {"language": "en"})
        send(sock, "audio-start", audio)
        step = RATE // 50 * 2
        for at in range(0, len(pcm), step):
            send(sock, "audio-chunk", audio, pcm[at:at + step])
        started = time.perf_counter()
        send(sock, "audio-stop")
        while True:
            event = json.loads(stream.readline())
            if event["type"] == "transcript":
                return time.perf_counter() - started
            if event["type"] == "error":
                raise RuntimeError(event)


def start_server(model, work):
    """The server, its port, and a queue of the seconds each utterance spent
    in the pool, from its log lines."""
    process = subprocess.Popen(
        [os.path.join(BUILD, "whisper-inf-server"), "-m", model, "--no-http", "--workers", "1",
         "--wyoming", "tcp://127.0.0.1:0"], stderr=subprocess.PIPE, text=True, env=dict(os.environ, TMPDIR=work))
    for line in process.stderr:
        found = re.search(r"Wyoming clients on tcp://127\.0\.0\.1:(\d+)", line)
        if found:
            pool_seconds = queue.Queue()
            threading.Thread(target=read_log, args=(process.stderr, pool_seconds), daemon=True).start()
            return process, int(found.group(1)), pool_seconds
    raise RuntimeError("the server did not start")


def read_log(stderr, pool_seconds):
    for line in stderr:
        found = re.search(r"^WYOMING audio-stop 200 .* pool=([0-9.]+)s", line)
        if found:
            pool_seconds.put(float(found.group(1)))


def percentile(values, fraction):
    return sorted(values)[math.ceil(fraction * len(values)) - 1]


def rss_kib(pid, field):
    with open(f"/proc/{pid}/status") as status:
        return int(re.search(field + r":\s+(\d+)", status.read()).group(1))


def main():
    work = tempfile.mkdtemp(prefix="bench-wyoming-")
    pcm = samples(3)
    print("| model | audio-stop → transcript, median | in the pool, median | front adds, median | p95 |")
    print("|---|---|---|---|---|")
    for name in MODELS:
        size, _, kind = name.partition("-")
        model = os.path.join(work, f"{name}.bin")
        subprocess.run([os.path.join(BUILD, "tests", "make_test_model"), "--size", size, "--text-tokens", TEXT_TOKENS,
                        *(["--type", kind] if kind else []), model], check=True)
        server, port, pool_seconds = start_server(model, work)
        try:
            utterance(port, pcm)  # the worker's first run warms its caches
            pool_seconds.get(timeout=60)
            latencies, in_pool = [], []
            for _ in range(RUNS):
                latencies.append(utterance(port, pcm))
                in_pool.append(pool_seconds.get(timeout=60))
        finally:
            server.terminate()
            server.wait()
        added = [(l - p) * 1000 for l, p in zip(latencies, in_pool)]
        print(f"| {name} | {statistics.median(latencies) * 1000:.0f} ms | {statistics.median(in_pool) * 1000:.0f} ms "
              f"| {statistics.median(added):.2f} ms | {percentile(added, 0.95):.2f} ms |", flush=True)

    server, port, _ = start_server(os.path.join(work, f"{MODELS[0]}.bin"), work)
    try:
        before = rss_kib(server.pid, "VmRSS")
        long_pcm = samples(600)
        took = utterance(port, long_pcm)
        peak = rss_kib(server.pid, "VmHWM")
    finally:
        server.terminate()
        server.wait()
    print(f"\n10-minute utterance ({len(long_pcm) / 2**20:.1f} MiB of samples): front's resident memory "
          f"{before / 1024:.1f} MiB before, peak {peak / 1024:.1f} MiB (+{(peak - before) / 1024:.1f} MiB); "
          f"transcript {took:.1f} s after audio-stop")
    shutil.rmtree(work)


if __name__ == "__main__":
    main()
