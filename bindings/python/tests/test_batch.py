"""whisper-inf-batch as its users run it: on a Dask scheduler and two workers
started here on loopback, across a veth link to a worker in a network
namespace of the test's own (where namespaces work), and on its own local
cluster. MODEL, CLI (the
whisper-inf program), ENGINE_LIB (the engine whisper-inf runs with) and
ABORTING_ENGINE (the engine double that aborts on a marker) come from the
environment."""
import json
import math
import os
import shutil
import signal
import struct
import subprocess
import sys
import time
import wave

import pytest
from distributed import Client

import whisper_inf

BATCH = os.path.join(os.path.dirname(sys.executable), "whisper-inf-batch")
FORMAT_FLAGS = ["-oj", "-otxt", "-osrt", "-ovtt", "-ocsv"]
DAMAGED = "show2/damaged.mp3"


def write_wav(path, samples):
    path.parent.mkdir(parents=True, exist_ok=True)
    with wave.open(str(path), "wb") as wav:
        wav.setnchannels(1), wav.setsampwidth(2), wav.setframerate(16000)
        wav.writeframes(struct.pack(f"<{len(samples)}h", *samples))


def tone(seconds, pitch):
    return [int(8000 * math.sin(2 * math.pi * pitch * i / 16000)) for i in range(int(seconds * 16000))]


@pytest.fixture(scope="module")
def recordings(tmp_path_factory):
    """20 recordings in nested folders, every fourth an mp3, and a damaged one."""
    root = tmp_path_factory.mktemp("recordings")
    for number in range(20):
        name = root / f"show{number % 2 + 1}" / f"ep{number % 3:02d}" / f"rec{number:02d}.wav"
        write_wav(name, tone(1 + number % 3, 200 + 20 * number))
        if number % 4 == 0:
            subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-i", name, name.with_suffix(".mp3")],
                           check=True)
            name.unlink()
    (root / DAMAGED).write_bytes(b"not a recording\n")
    return root


def run_batch(*arguments, env=None, wait=True):
    command = [BATCH, "-m", os.environ["MODEL"], *FORMAT_FLAGS, *map(str, arguments)]
    batch = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return batch if not wait else (batch.wait(), batch.stdout.read())


def result_lines(results):
    with open(results, encoding="utf-8") as lines:
        return [json.loads(line) for line in lines]


def outputs(folder):
    return {str(path.relative_to(folder)): path.read_bytes() for path in sorted(folder.rglob("*.*.*"))}


@pytest.fixture(scope="module")
def scheduler(tmp_path_factory):
    """A scheduler and two single-threaded workers, each a process of its own."""
    folder = tmp_path_factory.mktemp("dask")
    address_file = folder / "scheduler.json"
    loopback = ["--host", "127.0.0.1", "--no-dashboard"]
    processes = [subprocess.Popen(["dask-scheduler", "--port", "0", "--scheduler-file", address_file, *loopback],
                                  stderr=subprocess.DEVNULL)]
    worker = [sys.executable, "-m", "distributed.cli.dask_worker", "--scheduler-file", address_file,
              "--nthreads", "1", "--no-nanny", *loopback]
    processes += [subprocess.Popen(worker, stderr=subprocess.DEVNULL) for _ in range(2)]
    try:
        while not address_file.exists():
            time.sleep(0.1)
        with Client(scheduler_file=str(address_file)) as client:
            client.wait_for_workers(2)
            pids = list(client.run(os.getpid).values())
            yield client.scheduler.address, pids
    finally:
        for process in processes:
            process.kill()
            process.wait()


@pytest.fixture(scope="module")
def cli_outputs(recordings, tmp_path_factory):
    """What whisper-inf writes for the same files."""
    copy = tmp_path_factory.mktemp("cli") / "recordings"
    shutil.copytree(recordings, copy)
    files = sorted(str(path) for path in copy.rglob("*.*"))
    env = dict(os.environ, LD_LIBRARY_PATH=os.environ["ENGINE_LIB"])
    done = subprocess.run([os.environ["CLI"], "-m", os.environ["MODEL"], "-np", *FORMAT_FLAGS, *files], env=env,
                          capture_output=True, text=True)
    assert done.returncode == 1 and f"{DAMAGED}: failed" in done.stderr
    return outputs(copy)


def test_cluster_run_loses_no_file_to_a_killed_worker_and_writes_what_the_cli_writes(
        scheduler, recordings, cli_outputs, tmp_path):
    address, worker_pids = scheduler
    batch = run_batch("--scheduler", address, "-o", tmp_path / "out", recordings, wait=False)
    results = tmp_path / "out" / "results.jsonl"
    while batch.poll() is None and (not results.exists() or len(result_lines(results)) < 3):
        time.sleep(0.05)
    os.kill(worker_pids[0], signal.SIGKILL)
    assert batch.wait() == 1, batch.stdout.read()

    lines = result_lines(results)
    assert sorted(line["audio_filepath"] for line in lines) == sorted(str(p) for p in recordings.rglob("*.*"))
    failed = [line for line in lines if line["status"] != "done"]
    assert [(line["audio_filepath"], line["status"]) for line in failed] == [(str(recordings / DAMAGED), "failed")]
    assert "ffmpeg can't decode" in failed[0]["error"]
    assert all(line["language"] == "en" and line["audio_seconds"] > 0 for line in lines if line["status"] == "done")
    assert outputs(tmp_path / "out") == cli_outputs

    # A rerun skips everything done and tries the failed file again.
    before = {path: os.stat(path).st_mtime_ns for path in (tmp_path / "out").rglob("*.*.*")}
    assert run_batch("--scheduler", address, "-o", tmp_path / "out", recordings)[0] == 1
    rerun = result_lines(results)[len(lines):]
    assert sorted(line["status"] for line in rerun) == ["failed"] + ["skipped"] * 20
    assert before == {path: os.stat(path).st_mtime_ns for path in (tmp_path / "out").rglob("*.*.*")}


# Listed files: where listed, the file, the recording it copies, and its
# output name under DIR or the error naming the input it would overwrite.
LISTED = [("list", "listed/a/rec.wav", 0, "a/rec.wav"), ("list", "listed/b/rec.wav", 1, "b/rec.wav"),
          ("manifest", "other/c/rec.wav", 2, "c/rec.wav"), ("manifest", "other/a/rec.wav", 2, "collides with")]


def test_local_cluster_mirrors_listed_paths_and_fails_a_file_that_would_overwrite_another(
        recordings, cli_outputs, tmp_path):
    wavs = sorted(recordings.rglob("*.wav"))
    for _, name, copied, _ in LISTED:
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(wavs[copied], tmp_path / name)
    (tmp_path / "list.txt").write_text("".join(f"{tmp_path / name}\n" for where, name, *_ in LISTED if where == "list"))
    (tmp_path / "manifest.jsonl").write_text("".join(json.dumps({"audio_filepath": str(tmp_path / name), "speaker": 1})
                                                     + "\n" for where, name, *_ in LISTED if where == "manifest"))
    status, output = run_batch("-o", tmp_path / "out", "--glob", "show1/*", recordings,
                               f"@{tmp_path / 'list.txt'}", tmp_path / "manifest.jsonl")
    assert status == 1, output
    show1 = {name: text for name, text in cli_outputs.items() if name.startswith("show1/")}
    mirrors = {str(wavs[copied].relative_to(recordings)): mirrored
               for _, _, copied, mirrored in LISTED if "/" in mirrored}
    assert outputs(tmp_path / "out") == {**show1, **{
        name.replace(original, mirrored): text for original, mirrored in mirrors.items()
        for name, text in cli_outputs.items() if name.startswith(f"{original}.")}}
    ended = {os.path.relpath(line["audio_filepath"], tmp_path): line
             for line in result_lines(tmp_path / "out" / "results.jsonl")}
    assert [(ended[name]["status"], ended[name].get("speaker")) for _, name, *_ in LISTED] \
        == [("done", None), ("done", None), ("done", 1), ("failed", 1)]
    earlier = tmp_path / "listed/a/rec.wav"
    assert ended["other/a/rec.wav"]["error"].startswith(f"collides with {earlier}: both would write {tmp_path}/out/")


@pytest.fixture
def namespace():
    """A network namespace of this test's own, joined to this one by a veth
    pair on a private /30 chosen by process id; deleting the namespace
    deletes the pair."""
    name = f"wib-{os.getpid()}"
    block = os.getpid() % 16384 * 4
    host, inside = (f"10.213.{block // 256}.{block % 256 + end}" for end in (1, 2))
    added = subprocess.run(["ip", "netns", "add", name], capture_output=True, text=True) if shutil.which("ip") else None
    if added is None or added.returncode != 0:
        pytest.skip(f"no network namespaces here: {added.stderr.strip() if added else 'no ip command'}")
    try:
        for command in (f"link add {name}h type veth peer name {name}n netns {name}",
                        f"addr add {host}/30 dev {name}h", f"link set {name}h up",
                        f"-n {name} addr add {inside}/30 dev {name}n", f"-n {name} link set {name}n up",
                        f"-n {name} link set lo up"):
            subprocess.run(["ip", *command.split()], check=True)
        yield name, host, inside
    finally:
        subprocess.run(["ip", "netns", "delete", name], check=True)


def test_a_worker_in_its_own_network_namespace_takes_files_across_a_real_link(
        namespace, recordings, cli_outputs, tmp_path):
    network, host, inside = namespace
    address_file = tmp_path / "scheduler.json"
    processes = [subprocess.Popen(["dask-scheduler", "--host", host, "--port", "0", "--no-dashboard",
                                   "--scheduler-file", address_file], stderr=subprocess.DEVNULL)]
    worker = [sys.executable, "-m", "distributed.cli.dask_worker", "--scheduler-file", address_file,
              "--nthreads", "1", "--no-nanny", "--no-dashboard"]
    try:
        processes += [subprocess.Popen(command, stderr=subprocess.DEVNULL) for command in
                      ([*worker, "--host", host], ["ip", "netns", "exec", network, *worker, "--host", inside])]
        while not address_file.exists():
            time.sleep(0.1)
        with Client(scheduler_file=str(address_file)) as client:
            client.wait_for_workers(2)
            status, output = run_batch("--scheduler", client.scheduler.address, "-o", tmp_path / "out",
                                       "--glob", "show1/ep00/*", recordings)
        assert status == 0, output
        lines = result_lines(tmp_path / "out" / "results.jsonl")
        assert [line["status"] for line in lines] == ["done"] * 4
        assert any(line["worker"].startswith(f"tcp://{inside}:") for line in lines), lines
        assert outputs(tmp_path / "out") == {name: text for name, text in cli_outputs.items()
                                             if name.startswith("show1/ep00/")}
    finally:
        for process in processes:
            process.kill()
            process.wait()


@pytest.fixture
def aborting_engine(tmp_path):
    """The environment of a library whose engine aborts on a marked recording."""
    engine = tmp_path / "engine"
    engine.mkdir()
    native = os.path.join(os.path.dirname(whisper_inf.__file__), "native", whisper_inf.LIBRARY_FILE)
    shutil.copy(native, engine)
    shutil.copy(os.environ["ABORTING_ENGINE"], engine / "libwhisper.so")
    return dict(os.environ, WHISPER_INF_LIBRARY=str(engine / whisper_inf.LIBRARY_FILE))


def test_a_file_that_kills_its_worker_fails_alone_after_its_retries(aborting_engine, tmp_path):
    for number in range(4):
        write_wav(tmp_path / "in" / f"rec{number}.wav", tone(1, 300))
    write_wav(tmp_path / "in" / "marked.wav", [8192] * 16 + tone(1, 300))
    status, output = run_batch("--workers", "2", "-o", tmp_path / "out", tmp_path / "in", env=aborting_engine)
    assert status == 1, output
    ended = {os.path.basename(line["audio_filepath"]): (line["status"], line["attempts"], line["error"])
             for line in result_lines(tmp_path / "out" / "results.jsonl")}
    assert ended == {"marked.wav": ("failed", 2, "killed its worker"),
                     **{f"rec{number}.wav": ("done", 1, None) for number in range(4)}}


def test_shards_share_the_inputs_out_each_with_its_own_results(aborting_engine, tmp_path):
    for number in range(6):
        write_wav(tmp_path / "in" / f"rec{number}.wav", tone(1, 300))
    ended = []
    for shard in ("0/2", "1/2"):
        assert run_batch("--shard", shard, "-o", tmp_path / "out", tmp_path / "in", env=aborting_engine)[0] == 0
        ended += result_lines(tmp_path / "out" / f"results.shard-{shard.replace('/', '-of-')}.jsonl")
    assert sorted(os.path.basename(line["audio_filepath"]) for line in ended) == [f"rec{n}.wav" for n in range(6)]
