"""Transcribes whole collections on Dask, on this machine or a cluster.

    whisper-inf-batch -m ggml-base.en.bin -o out -osrt -otxt recordings/
    whisper-inf-batch -m /shared/ggml-base.en.bin -o out --scheduler tcp://head:8786 @list.txt

From Python:

    from whisper_inf import batch
    inputs = batch.find_inputs(["recordings/"])
    summary = batch.run(inputs, batch.Options("ggml-base.en.bin", formats=("srt",)), output_dir="out")

Each input ends with one line in the results manifest (done, failed or
skipped), written as it ends, and its output files are named and filled as
whisper-inf names and fills them. A rerun skips what is done for the same
model and options. Each worker process loads the model once, in its first
task, and runs one transcription at a time: a file that kills its worker is
then the only one that was running there, so the batch charges that file
alone and retries it on a fresh worker at most `retries` times.
"""
from __future__ import annotations

import argparse
import fnmatch
import hashlib
import json
import os
import sys
import tempfile
import time
import uuid
from dataclasses import dataclass, field
from typing import Any, Callable, Iterable, Optional, TextIO, TypeVar

import whisper_inf

__all__ = ["Options", "Input", "Summary", "find_inputs", "in_shard", "run", "main"]

# Audio and video containers ffmpeg reads, found when a folder is searched.
MEDIA_EXTENSIONS = frozenset({
    ".wav", ".mp3", ".m4a", ".aac", ".flac", ".ogg", ".oga", ".opus", ".wma", ".aiff", ".aif", ".amr",
    ".mp4", ".m4v", ".mkv", ".webm", ".mov", ".avi", ".wmv", ".mpg", ".mpeg", ".ts", ".3gp",
})
PLUGIN_NAME = "whisper-inf-model"
_T = TypeVar("_T")


@dataclass(frozen=True)
class Options:
    """What every file is transcribed with; formats are whisper-inf's names
    (json, txt, srt, vtt, csv)."""

    model: str
    language: Optional[str] = None
    translate: bool = False
    max_len: int = 0
    formats: tuple[str, ...] = ()


@dataclass(frozen=True)
class Input:
    """A recording: its path as given or found, its output name under the
    output folder, and the other keys of its manifest line."""

    path: str
    relative: str
    record: dict[str, Any] = field(default_factory=dict)


@dataclass
class Summary:
    done: int = 0
    failed: int = 0
    skipped: int = 0


# --- the formats, as whisper-inf writes them -------------------------------

def _timestamp(ms: int, separator: str) -> str:
    t = max(ms, 0)
    return f"{t // 3600000:02d}:{t // 60000 % 60:02d}:{t // 1000 % 60:02d}{separator}{t % 1000:03d}"


def _one_line(text: str) -> str:
    # A line break inside a cue would end it early.
    return text.replace("\n", " ").replace("\r", " ")


def _srt(segments: list[whisper_inf.Segment]) -> str:
    return "".join(f"{i}\n{_timestamp(s.start_ms, ',')} --> {_timestamp(s.end_ms, ',')}\n{_one_line(s.text)}\n\n"
                   for i, s in enumerate(segments, 1))


def _vtt(segments: list[whisper_inf.Segment]) -> str:
    def cue(text: str) -> str:
        return _one_line(text).replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
    return "WEBVTT\n\n" + "".join(
        f"{_timestamp(s.start_ms, '.')} --> {_timestamp(s.end_ms, '.')}\n{cue(s.text)}\n\n" for s in segments)


def _csv(segments: list[whisper_inf.Segment]) -> str:
    return "start,end,text\n" + "".join(
        f'{s.start_ms},{s.end_ms},"{s.text.replace(chr(34), chr(34) * 2)}"\n' for s in segments)


FORMATTERS: dict[str, Callable[[whisper_inf.Transcript], str]] = {
    "json": lambda t: t.document,
    "txt": lambda t: "".join(s.text + "\n" for s in t.segments),
    "srt": lambda t: _srt(t.segments),
    "vtt": lambda t: _vtt(t.segments),
    "csv": lambda t: _csv(t.segments),
}


# --- on the worker -----------------------------------------------------------

def _chunk_size(wav: Any, name: bytes) -> Optional[int]:
    """The size of the next chunk called name, stepping over the others with
    their pad byte; None when there is none."""
    while len(head := wav.read(8)) == 8:
        size = int.from_bytes(head[4:], "little")
        if head[:4] == name:
            return size
        wav.seek(size + (size & 1), os.SEEK_CUR)
    return None


def _pcm16_wav(path: str) -> tuple[bool, Optional[float]]:
    """Whether the library reads the file itself (a 16-bit PCM WAV file, or
    one that can't be opened, which the library then reports), and its
    seconds when its header says. Walks the chunks as whisper-inf does."""
    try:
        with open(path, "rb") as wav:
            head = wav.read(12)
            if len(head) < 12 or head[:4] != b"RIFF" or head[8:] != b"WAVE":
                return False, None
            while len(chunk := wav.read(8)) == 8 and chunk[:4] != b"data":
                size = int.from_bytes(chunk[4:], "little")
                if chunk[:4] == b"fmt ":
                    fmt = wav.read(16)
                    if size < 16 or len(fmt) < 16 or fmt[0:2] != b"\1\0" or fmt[14:16] != b"\x10\0":
                        return False, None
                    channels, rate = int.from_bytes(fmt[2:4], "little"), int.from_bytes(fmt[4:8], "little")
                    wav.seek(size - 16 + (size & 1), os.SEEK_CUR)
                    data = _chunk_size(wav, b"data")
                    return True, data / (2 * channels * rate) if data is not None and channels and rate else None
                wav.seek(size + (size & 1), os.SEEK_CUR)
            return False, None
    except OSError:
        return True, None


def _with_library_reason(call: Callable[[], _T]) -> _T:
    """Runs call with standard error held, as whisper-inf -np does: the
    library's and the engine's messages are shown, and the last one added to
    the error, only when the call fails. A worker runs one task at a time, so
    holding the process's standard error holds only this call's messages."""
    with tempfile.TemporaryFile() as held:
        sys.stderr.flush()
        saved = os.dup(2)
        os.dup2(held.fileno(), 2)
        try:
            return call()
        except whisper_inf.Error as error:
            failure = error
        finally:
            os.dup2(saved, 2)
            os.close(saved)
        held.seek(0)
        messages = held.read().decode(errors="replace")
        sys.stderr.write(messages)
        lines = [line for line in messages.splitlines() if line.strip()]
        raise whisper_inf.Error(f"{failure}: {lines[-1]}" if lines else str(failure))


try:
    from distributed import WorkerPlugin, get_worker
except ImportError:  # the package without its [dask] extra: find_inputs and the formats still work
    WorkerPlugin = object  # type: ignore[assignment,misc]


class ModelPlugin(WorkerPlugin):  # type: ignore[misc,valid-type]
    """Keeps the model on each worker process, a restarted one included.
    setup runs on the worker's event loop, where loading a large model would
    stall its heartbeats, so the first task loads it."""

    name = PLUGIN_NAME

    def __init__(self, model: str) -> None:
        self.model = model
        self.loaded = False

    def setup(self, worker: Any) -> None:
        self.loaded = False

    def teardown(self, worker: Any) -> None:
        if self.loaded:
            whisper_inf.unload()

    def ensure_loaded(self) -> None:
        if not self.loaded:
            # A name resolves here, on the worker, through its own cache.
            _with_library_reason(lambda: whisper_inf.load(self.model))
            self.loaded = True


def transcribe_on_worker(path: str, options: Options) -> dict[str, Any]:
    """The task: transcribes one file and returns its result fields and the
    text of each output format; a failure is returned, not raised."""
    started = time.monotonic()
    worker = get_worker()
    result: dict[str, Any] = {"worker": worker.address}
    try:
        worker.plugins[PLUGIN_NAME].ensure_loaded()
        library_reads, seconds = _pcm16_wav(path)
        if library_reads:
            transcript = _with_library_reason(
                lambda: whisper_inf.transcribe(path, options.language, options.translate, options.max_len))
        else:
            samples = whisper_inf.load_audio(path)
            seconds = len(samples) / 16000
            transcript = _with_library_reason(
                lambda: whisper_inf.transcribe_pcm(samples, options.language, options.translate, options.max_len))
    except (whisper_inf.Error, OSError) as error:
        return dict(result, error=str(error), seconds=round(time.monotonic() - started, 3))
    return dict(result, language=transcript.language, segments=len(transcript.segments),
                audio_seconds=round(seconds or 0.0, 3), seconds=round(time.monotonic() - started, 3),
                outputs={name: FORMATTERS[name](transcript) for name in options.formats})


# --- inputs, outputs, results ------------------------------------------------

def _folder_inputs(folder: str, pattern: Optional[str]) -> list[Input]:
    found = []
    for directory, subdirectories, files in os.walk(folder):
        subdirectories.sort()
        for name in sorted(files):
            path = os.path.join(directory, name)
            relative = os.path.relpath(path, folder)
            if os.path.splitext(name)[1].lower() not in MEDIA_EXTENSIONS:
                continue
            if pattern is None or fnmatch.fnmatch(relative, pattern) or fnmatch.fnmatch(name, pattern):
                found.append(Input(path, relative))
    return found


def _listed_inputs(paths: list[str], records: list[dict[str, Any]]) -> list[Input]:
    """Files named in a list or manifest, with output names that mirror their
    paths under the deepest folder they all share: same-named files from
    different folders stay apart, and no name climbs out of the output folder."""
    if not paths:
        return []
    absolute = [os.path.abspath(path) for path in paths]
    common = os.path.commonpath([os.path.dirname(path) for path in absolute])
    return [Input(path, os.path.relpath(full, common), record) for path, full, record in zip(paths, absolute, records)]


def _manifest_inputs(manifest: str) -> list[Input]:
    paths: list[str] = []
    records: list[dict[str, Any]] = []
    with open(manifest, encoding="utf-8") as lines:
        for number, line in enumerate(lines, 1):
            if not line.strip():
                continue
            record = json.loads(line)
            if not isinstance(record, dict) or not isinstance(record.get("audio_filepath"), str):
                raise ValueError(f"{manifest}:{number}: no audio_filepath")
            paths.append(record.pop("audio_filepath"))
            records.append(record)
    return _listed_inputs(paths, records)


def _names_many(source: str) -> bool:
    return source.startswith("@") or source.endswith(".jsonl") or os.path.isdir(source)


def find_inputs(sources: Iterable[str], pattern: Optional[str] = None) -> list[Input]:
    """The recordings named by each source: a file; a folder, searched
    recursively for audio and video by extension (pattern, a glob on the path
    under the folder or on the name, narrows it); @LIST, a text file of one
    source a line; or a .jsonl manifest with an audio_filepath per line.
    A file in a list or manifest is named under the output folder by its path
    below the deepest folder the list's or manifest's files share; a file
    given by itself, by its name.
    Raises OSError or ValueError for a list or manifest that can't be read."""
    found: list[Input] = []
    for source in sources:
        if source.startswith("@"):
            with open(source[1:], encoding="utf-8") as listing:
                lines = [line.rstrip("\r\n") for line in listing if line.strip()]
            files = [line for line in lines if not _names_many(line)]
            found += _listed_inputs(files, [{} for _ in files])
            found += find_inputs([line for line in lines if _names_many(line)], pattern)
        elif source.endswith(".jsonl"):
            found += _manifest_inputs(source)
        elif os.path.isdir(source):
            found += _folder_inputs(source, pattern)
        else:
            found.append(Input(source, os.path.basename(source)))
    return found


def in_shard(item: Input, shard: int, shards: int) -> bool:
    """Whether the input belongs to slice shard of shards; by its path, so a
    file stays in its slice as the collection grows."""
    return int(hashlib.sha256(item.path.encode(errors="surrogateescape")).hexdigest()[:16], 16) % shards == shard


def output_paths(item: Input, options: Options, output_dir: Optional[str]) -> list[str]:
    """Where whisper-inf would write the input's formats: beside the input,
    or under output_dir at the path the input was found at."""
    base = os.path.join(output_dir, item.relative) if output_dir else item.path
    return [f"{base}.{name}" for name in options.formats]


def _write_atomically(path: str, text: str) -> None:
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    temporary = f"{path}.tmp{os.getpid()}"
    try:
        with open(temporary, "wb") as file:
            file.write(text.encode("utf-8"))
        os.replace(temporary, path)
    except OSError:
        if os.path.exists(temporary):
            os.remove(temporary)
        raise


def _model_identity(model: str) -> list[Any]:
    try:
        stat = os.stat(model)
    except OSError:
        return [model]  # seen only by the workers
    return [os.path.realpath(model), stat.st_size, stat.st_mtime_ns]


def resume_key(item: Input, options: Options) -> Optional[str]:
    """What a done line must match to be skipped: the input's path, size and
    modification time, the model file and the options. None when the input
    can't be seen here, which is then never skipped."""
    try:
        stat = os.stat(item.path)
    except OSError:
        return None
    key = [item.path, stat.st_size, stat.st_mtime_ns, _model_identity(options.model), options.language,
           options.translate, options.max_len, sorted(options.formats)]
    return hashlib.sha256(json.dumps(key).encode(errors="surrogateescape")).hexdigest()


def _finished_lines(results: str) -> dict[str, dict[str, Any]]:
    """The last done or skipped line of each input in a results manifest."""
    lines: dict[str, dict[str, Any]] = {}
    try:
        with open(results, encoding="utf-8", errors="surrogateescape") as manifest:
            for line in manifest:
                try:
                    record = json.loads(line)
                    lines[record["audio_filepath"]] = record
                except (ValueError, KeyError, TypeError):
                    continue  # a line cut by a crash
    except FileNotFoundError:
        pass
    return {path: record for path, record in lines.items() if record.get("status") in ("done", "skipped")}


# --- the run -----------------------------------------------------------------

def _allowed_failures(client: Any, value: Optional[int]) -> int:
    """Sets the scheduler's count of worker deaths a task may cause before it
    fails, returning the previous one. Pickled by value: the scheduler need
    not have this package."""
    def swap(value: Optional[int], dask_scheduler: Any) -> int:
        previous = dask_scheduler.allowed_failures
        if value is not None:
            dask_scheduler.allowed_failures = value
        return previous
    return client.run_on_scheduler(swap, value)


class _Progress:
    """One line on a terminal: files done and failed of the total, audio
    hours done, the speed against real time and the time left."""

    def __init__(self, total: int, stream: Optional[TextIO]) -> None:
        self.total, self.stream = total, stream
        self.started = time.monotonic()
        self.ended = self.failed = 0
        self.audio_seconds = 0.0

    def count(self, line: dict[str, Any]) -> None:
        self.ended += 1
        self.failed += line["status"] == "failed"
        # Audio done in this run: the speed is this run's.
        self.audio_seconds += line["audio_seconds"] if line["status"] == "done" else 0.0
        if self.stream is None:
            return
        took = time.monotonic() - self.started
        left = took / self.ended * (self.total - self.ended)
        self.stream.write(f"\r{self.ended - self.failed} done, {self.failed} failed of {self.total}"
                          f" | {self.audio_seconds / 3600:.2f} h audio | {self.audio_seconds / took:.1f}x real time"
                          f" | {int(left) // 60}m{int(left) % 60:02d}s left ")
        self.stream.flush()

    def finish(self) -> None:
        if self.stream is not None and self.ended:
            self.stream.write("\n")


def run(inputs: list[Input], options: Options, *, client: Any, output_dir: Optional[str] = None,
        results: Optional[str] = None, retries: int = 1, progress: Optional[TextIO] = None) -> Summary:
    """Transcribes the inputs on the client's cluster, appending one line per
    input to results (default: output_dir/results.jsonl) as each ends.
    progress, a terminal, gets the progress line."""
    results = results or os.path.join(output_dir or ".", "results.jsonl")
    finished = _finished_lines(results)
    summary = Summary()
    meter = _Progress(len(inputs), progress)
    os.makedirs(os.path.dirname(results) or ".", exist_ok=True)
    with open(results, "ab+") as manifest:
        # A line cut by a crash must not swallow the first one of this run.
        if manifest.seek(0, os.SEEK_END) > 0:
            manifest.seek(-1, os.SEEK_END)
            if manifest.read(1) != b"\n":
                manifest.write(b"\n")
        def end(item: Input, key: Optional[str], **fields: Any) -> None:
            line = {"audio_filepath": item.path, **item.record, "status": fields.pop("status"), "language": None,
                    "segments": None, "audio_seconds": None, "seconds": None, "worker": None, "attempts": 0,
                    "error": None, **fields, "key": key}
            manifest.write(json.dumps(line, ensure_ascii=False).encode("utf-8", "surrogateescape") + b"\n")
            manifest.flush()
            setattr(summary, line["status"], getattr(summary, line["status"]) + 1)
            meter.count(line)

        waiting: list[tuple[Input, Optional[str]]] = []
        # Each output file is one input's: a later input that would
        # overwrite an earlier one's fails before anything runs.
        writers: dict[str, Input] = {}
        for item in inputs:
            key = resume_key(item, options)
            before = finished.get(item.path)
            paths = output_paths(item, options, output_dir)
            claimed = {os.path.normcase(os.path.abspath(path)): path for path in paths}
            shared = next((path for path in claimed if path in writers), None)
            if shared is not None:
                end(item, key, status="failed",
                    error=f"collides with {writers[shared].path}: both would write {claimed[shared]}")
                continue
            writers.update(dict.fromkeys(claimed, item))
            if key is not None and before is not None and before.get("key") == key and all(
                    map(os.path.exists, paths)):
                end(item, key, status="skipped", language=before.get("language"), segments=before.get("segments"),
                    audio_seconds=before.get("audio_seconds"))
            else:
                waiting.append((item, key))
        if waiting:
            _transcribe_all(client, waiting, options, output_dir, retries, end)
    meter.finish()
    return summary


def _transcribe_all(client: Any, waiting: list[tuple[Input, Optional[str]]], options: Options,
                    output_dir: Optional[str], retries: int, end: Callable[..., None]) -> None:
    from distributed import as_completed
    from distributed.scheduler import KilledWorker

    client.register_worker_plugin(ModelPlugin(options.model), name=PLUGIN_NAME)
    # A worker's death fails the tasks it held at once, and the attempts are
    # counted here: Dask's own count would blame, and rerun unasked, every
    # task sent to a worker that died. Tasks go out no faster than threads
    # free up, so a worker holds only the one it runs.
    previous_allowed = _allowed_failures(client, 0)
    attempts = [0] * len(waiting)
    queue = list(range(len(waiting) - 1, -1, -1))
    running = as_completed()
    owner: dict[Any, int] = {}

    def threads() -> int:
        return sum(worker["nthreads"] for worker in client.scheduler_info()["workers"].values())

    def submit() -> None:
        while queue and len(owner) < max(1, threads()):
            index = queue.pop()
            future = client.submit(transcribe_on_worker, waiting[index][0].path, options, pure=False,
                                   key=f"whisper-inf-batch-{uuid.uuid4().hex}")
            owner[future] = index
            running.add(future)

    try:
        client.wait_for_workers(1)
        submit()
        for future in running:
            index = owner.pop(future)
            item, key = waiting[index]
            attempts[index] += 1
            if future.status == "finished":
                outcome = future.result()
                error = outcome.pop("error", None)
                texts = outcome.pop("outputs", {})
                try:
                    for path, name in zip(output_paths(item, options, output_dir), options.formats):
                        if error is None:
                            _write_atomically(path, texts[name])
                except OSError as written:
                    error = f"can't write {written.filename}: {written.strerror}"
                status = "failed" if error else "done"
                end(item, key, status=status, attempts=attempts[index], error=error, **outcome)
            elif (future.status == "error" and isinstance(future.exception(), KilledWorker)
                  and attempts[index] <= retries):
                queue.append(index)
            else:
                failure = future.exception() if future.status == "error" else future.status
                if isinstance(failure, KilledWorker):
                    end(item, key, status="failed", attempts=attempts[index], error="killed its worker",
                        worker=failure.last_worker.address)
                else:
                    end(item, key, status="failed", attempts=attempts[index], error=str(failure))
            future.release()
            submit()
    finally:
        for future in owner:
            future.cancel()
        _allowed_failures(client, previous_allowed)


# --- the command -------------------------------------------------------------

def _arguments() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="whisper-inf-batch", allow_abbrev=False,
        description="Transcribes collections of recordings on Dask: a local cluster of this machine, or the "
                    "one at --scheduler. Each input ends with one line in the results manifest. Exit status: 0 "
                    "when every input is done or skipped, 1 when any failed, 2 for a usage error.")
    parser.add_argument("inputs", nargs="+", metavar="INPUT",
                        help="a recording, a folder (searched recursively), @LIST (a path a line) or a .jsonl "
                             "manifest with audio_filepath keys")
    parser.add_argument("-m", "--model", default=os.environ.get("WHISPER_MODEL"),
                        help="model file, as the workers see it (default: $WHISPER_MODEL)")
    parser.add_argument("-l", "--language", help="spoken language, e.g. en, or auto to detect it")
    parser.add_argument("-tr", "--translate", action="store_true", help="translate the speech into English")
    parser.add_argument("-ml", "--max-len", type=int, default=0, metavar="N",
                        help="maximum segment length in characters")
    for short, name, what in [("-oj", "json", "the JSON document"), ("-otxt", "txt", "the text"),
                              ("-osrt", "srt", "SRT subtitles"), ("-ovtt", "vtt", "WebVTT subtitles"),
                              ("-ocsv", "csv", "start,end,text rows")]:
        parser.add_argument(short, f"--output-{name}", dest="formats", action="append_const", const=name,
                            help=f"write {what} to FILE.{name}")
    parser.add_argument("-o", "--output-dir", metavar="DIR",
                        help="write the outputs under DIR, at each input's path under the folder it was found in, "
                             "or the folder a list's or manifest's files share (default: beside each input)")
    parser.add_argument("--results", metavar="FILE",
                        help="results manifest (default: DIR/results.jsonl, or results.shard-K-of-N.jsonl)")
    parser.add_argument("--glob", metavar="PATTERN", help="take from folders only the files that match")
    parser.add_argument("--scheduler", metavar="ADDRESS", help="run on this Dask scheduler's cluster")
    parser.add_argument("--workers", type=int, metavar="N",
                        help="local worker processes (default: a quarter of the cores, at least 1)")
    parser.add_argument("--retries", type=int, default=1, metavar="N",
                        help="times a file that kills its worker is tried again (default: 1)")
    parser.add_argument("--shard", metavar="K/N", help="process only the K-th of N slices (K from 0)")
    return parser


def _shard(text: str) -> tuple[int, int]:
    shard, _, shards = text.partition("/")
    if not (shard.isdigit() and shards.isdigit() and int(shard) < int(shards)):
        raise ValueError(f"--shard takes K/N with 0 <= K < N, not {text}")
    return int(shard), int(shards)


def main(argv: Optional[list[str]] = None) -> int:
    parser = _arguments()
    args = parser.parse_args(argv)
    try:
        if not args.model:
            raise ValueError("no model: pass --model PATH or set WHISPER_MODEL")
        if args.workers is not None and args.workers < 1 or args.retries < 0 or args.max_len < 0:
            raise ValueError("--workers takes a number from 1, --retries and --max-len from 0")
        inputs = find_inputs(args.inputs, args.glob)
        results = args.results
        if args.shard:
            shard, shards = _shard(args.shard)
            inputs = [item for item in inputs if in_shard(item, shard, shards)]
            results = results or os.path.join(args.output_dir or ".", f"results.shard-{shard}-of-{shards}.jsonl")
    except (OSError, ValueError) as error:
        parser.error(str(error))
    options = Options(args.model, args.language, args.translate, args.max_len, tuple(dict.fromkeys(args.formats or ())))

    from distributed import Client, LocalCluster
    if args.scheduler:
        client = Client(args.scheduler)
    else:
        # Each process's library runs 4 engine threads.
        workers = args.workers or max(1, (os.cpu_count() or 1) // 4)
        client = Client(LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=":0"))
    terminal = sys.stderr if sys.stderr.isatty() else None
    try:
        if terminal is not None and client.dashboard_link:
            print(f"dashboard: {client.dashboard_link}", file=terminal)
        summary = run(inputs, options, client=client, output_dir=args.output_dir, results=results,
                      retries=args.retries, progress=terminal)
    except KeyboardInterrupt:
        print("\nwhisper-inf-batch: stopped; the results manifest keeps every input that ended", file=sys.stderr)
        return 130
    finally:
        cluster = client.cluster
        client.close()
        if cluster is not None:
            cluster.close()
    print(f"whisper-inf-batch: {summary.done} done, {summary.failed} failed, {summary.skipped} skipped",
          file=sys.stderr)
    return 1 if summary.failed else 0


if __name__ == "__main__":
    sys.exit(main())
