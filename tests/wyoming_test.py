"""whisper-inf-server's Wyoming front, driven by a client written here from
the protocol's documentation: every event is a JSON line, then `data_length`
bytes of JSON merged into its data, then `payload_length` bytes of payload.

Paths come from the environment CTest sets: SERVER, CLI, MODEL and
ENGINE_LIBRARY (the engine, asked for its language list).
"""
import array
import ctypes
import json
import math
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.request
import wave

ENV = os.environ
MAX_UPLOAD = 512 * 1024


class Client:
    def __init__(self, address):
        family = socket.AF_UNIX if isinstance(address, str) else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.settimeout(60)
        self.sock.connect(address)
        self.stream = self.sock.makefile("rb")

    def send(self, kind, data=None, payload=b"", data_in_block=True):
        header, block = {"type": kind}, b""
        if data is not None and data_in_block:  # as the protocol's own writer sends it
            block = json.dumps(data).encode()
            header.update(data_length=len(block), version="1.5.4")
        elif data is not None:
            header["data"] = data
        if payload:
            header["payload_length"] = len(payload)
        self.sock.sendall(json.dumps(header).encode() + b"\n" + block + payload)

    def receive(self):
        line = self.stream.readline()
        if not line:
            return None
        header = json.loads(line)
        data = header.get("data") or {}
        if header.get("data_length"):
            data.update(json.loads(self.stream.read(header["data_length"])))
        self.stream.read(header.get("payload_length") or 0)
        return header["type"], data

    def answer_to_stop(self):
        """The events that answer audio-stop, up to the last one."""
        events = []
        while not events or events[-1][0] not in ("transcript-stop", "error"):
            events.append(self.receive())
        return events

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stream.close()
        self.sock.close()


def samples(seconds, rate, channels):
    """A chirp, the same on every channel, as 16-bit values."""
    count = int(seconds * rate)
    mono = [int(12000 * math.sin(2 * math.pi * (200 + 300 * i / count) * i / rate)) for i in range(count)]
    return array.array("h", [v for v in mono for _ in range(channels)])


def encode(values, width):
    """16-bit values at `width` bytes, little-endian, as a client would send them; and the
    16-bit values those carry."""
    if width == 2:
        return values.tobytes(), values
    if width == 1:
        return bytes((v >> 8) & 0xFF for v in values), array.array("h", [(v >> 8) << 8 for v in values])
    return array.array("i", [v << 16 for v in values]).tobytes(), values


def reference_texts(folder, values, rate, channels):
    """The segments whisper-inf gives for the same samples."""
    path = os.path.join(folder, "reference.wav")
    with wave.open(path, "wb") as w:
        w.setnchannels(channels), w.setsampwidth(2), w.setframerate(rate)
        w.writeframes(values.tobytes())
    out = subprocess.run([ENV["CLI"], "-np", "-m", ENV["MODEL"], path], capture_output=True, text=True, check=True)
    document = json.loads(out.stdout)
    return [s["text"] for s in document["transcription"]], document["result"]["language"]


def send_utterance(client, rate, channels, width, payload, chunk_ms=20, data_in_block=True):
    audio = {"rate": rate, "width": width, "channels": channels}
    client.send("transcribe", {"language": "en"}, data_in_block=data_in_block)
    client.send("audio-start", audio, data_in_block=data_in_block)
    step = rate * chunk_ms // 1000 * width * channels
    for at in range(0, len(payload), step):
        client.send("audio-chunk", audio, payload[at:at + step], data_in_block=data_in_block)
    client.send("audio-stop", {}, data_in_block=data_in_block)


class Server:
    """The server on loopback, its standard error read by a thread of its own."""

    def __init__(self, folder, model, *args):
        self.tmp = os.path.join(folder, "tmp")
        os.makedirs(self.tmp)
        self.process = subprocess.Popen(
            [ENV["SERVER"], "-m", model, "--workers", "1", "--max-upload", str(MAX_UPLOAD), *args],
            stderr=subprocess.PIPE, text=True, env=dict(ENV, TMPDIR=self.tmp))
        self.ports, self.log = [], []
        listening = threading.Event()
        self.reader = threading.Thread(target=self.read_log, args=(args.count("--wyoming"), listening))
        self.reader.start()
        if not listening.wait(60):
            self.stop()
            raise AssertionError("the server did not listen:\n" + "".join(self.log))

    def read_log(self, endpoints, listening):
        for line in self.process.stderr:
            self.log.append(line)
            found = re.search(r"Wyoming clients on (tcp://127\.0\.0\.1:(\d+)|unix://)", line)
            if found:
                self.ports += [int(found.group(2))] if found.group(2) else []
                endpoints -= 1
                if endpoints == 0:
                    listening.set()

    def stop(self):
        self.process.terminate()
        status = self.process.wait(timeout=60)
        self.reader.join()
        self.process.stderr.close()
        return status


class WyomingFront(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp()
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            cls.http_port = probe.getsockname()[1]
        cls.unix_path = os.path.join(cls.folder, "wyoming.sock")
        cls.server = Server(cls.folder, ENV["MODEL"], "--port", str(cls.http_port),
                            "--wyoming", "tcp://127.0.0.1:0", "--wyoming", "unix://" + cls.unix_path)
        cls.address = ("127.0.0.1", cls.server.ports[0])

    @classmethod
    def tearDownClass(cls):
        status = cls.server.stop()
        shutil.rmtree(cls.folder)
        assert status == 0, status

    def assert_nothing_left(self):
        deadline = time.monotonic() + 10
        while os.listdir(self.server.tmp) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(os.listdir(self.server.tmp), [])

    def test_info_lists_the_model_and_its_languages(self):
        engine = ctypes.CDLL(ENV["ENGINE_LIBRARY"])
        engine.whisper_lang_str.restype = ctypes.c_char_p
        every = [engine.whisper_lang_str(i).decode() for i in range(engine.whisper_lang_max_id() + 1)]
        english_model = os.path.join(self.folder, "ggml-tiny.en.bin")
        os.symlink(ENV["MODEL"], english_model)
        english_only = Server(os.path.join(self.folder, "en"), english_model, "--no-http",
                              "--wyoming", "tcp://127.0.0.1:0")
        try:
            for address, languages in [(self.address, every), (self.unix_path, every),
                                       (("127.0.0.1", english_only.ports[0]), ["en"])]:
                with self.subTest(address=address):
                    with Client(address) as client:
                        client.send("describe")
                        kind, info = client.receive()
                    self.assertEqual(kind, "info")
                    program, = info["asr"]
                    model, = program["models"]
                    self.assertTrue(program["installed"] and model["installed"])
                    self.assertTrue(program["supports_transcript_streaming"])
                    for record in (program, model):
                        self.assertEqual(set(record["attribution"]), {"name", "url"})
                        self.assertTrue(record["name"] and record["description"] and record["version"])
                    self.assertEqual(model["languages"], languages)
        finally:
            self.assertEqual(english_only.stop(), 0)

    def test_utterances_give_whisper_inf_text_as_streaming_events(self):
        cases = [  # rate, channels, width, data in a block of its own
            (16000, 1, 2, True), (44100, 2, 2, False), (16000, 1, 1, True), (16000, 1, 4, True)]
        for rate, channels, width, data_in_block in cases:
            with self.subTest(rate=rate, channels=channels, width=width):
                payload, carried = encode(samples(2, rate, channels), width)
                texts, language = reference_texts(self.folder, carried, rate, channels)
                with Client(self.address) as client:
                    send_utterance(client, rate, channels, width, payload, data_in_block=data_in_block)
                    events = client.answer_to_stop()
                self.assertEqual([kind for kind, _ in events],
                                 ["transcript-start"] + ["transcript-chunk"] * len(texts) +
                                 ["transcript", "transcript-stop"])
                chunks = [data["text"] for kind, data in events if kind == "transcript-chunk"]
                self.assertEqual([chunk.strip() for chunk in chunks], [text.strip() for text in texts])
                self.assertEqual(events[-2][1], {"text": "".join(texts).strip(), "language": language})
                self.assertEqual("".join(chunks), events[-2][1]["text"])
        with urllib.request.urlopen(f"http://127.0.0.1:{self.http_port}/metrics", timeout=30) as answer:
            self.assertRegex(answer.read().decode(), r'route="wyoming"[^\n]* [1-9]')

    def test_empty_utterance_gives_empty_transcript(self):
        with Client(self.address) as client:
            client.send("audio-start", {"rate": 16000, "width": 2, "channels": 1})
            client.send("audio-stop")
            events = client.answer_to_stop()
        self.assertEqual([kind for kind, _ in events], ["transcript-start", "transcript", "transcript-stop"])
        self.assertEqual(events[1][1]["text"], "")

    def test_mistakes_get_an_error_and_the_connection_goes_on(self):
        audio = {"rate": 16000, "width": 2, "channels": 1}
        over_limit = bytes(MAX_UPLOAD // 2)
        cases = [
            ([("dance", None, b"")], "unknown-event"),
            ([("transcribe", {"language": "xx"}, b"")], "unsupported-language"),
            ([("transcribe", {"name": "another-model"}, b"")], "model-not-found"),
            ([("audio-start", dict(audio, width=5), b""), ("audio-stop", None, b"")], "bad-audio-format"),
            ([("audio-chunk", audio, bytes(3)), ("audio-stop", None, b"")], "bad-audio-format"),
            ([("audio-chunk", audio, bytes(640)), ("audio-chunk", dict(audio, rate=8000), bytes(320)),
              ("audio-stop", None, b"")], "audio-format-changed"),
            ([("audio-start", audio, b"")] + [("audio-chunk", audio, over_limit)] * 3 + [("audio-stop", None, b"")],
             "too-large"),
        ]
        for events, code in cases:
            with self.subTest(code=code, first=events[0][0]):
                with Client(self.address) as client:
                    for kind, data, payload in events:
                        client.send(kind, data, payload)
                    kind, data = client.receive()
                    self.assertEqual((kind, data.get("code")), ("error", code), data)
                    self.assertTrue(data["text"])
                    client.send("ping", {"text": "still there?"})
                    self.assertEqual(client.receive(), ("pong", {"text": "still there?"}))
        self.assert_nothing_left()

    def test_malformed_stream_gets_an_error_then_is_closed(self):
        cases = [
            b"this is not JSON\n",
            b'{"data": {}}\n',
            b'{"type": "audio-chunk", "data": {"rate": 16000, "width": 2, "channels": 1}, '
            b'"payload_length": 1000000000000}\n',
            b'{"type": "describe", "data_length": 100000000}\n',
            b'{"type": "describe", "data_length": -1}\n',
            b"x" * 100000,
        ]
        for sent in cases:
            with self.subTest(sent=sent[:40]):
                with Client(self.address) as client:
                    client.sock.sendall(sent)
                    kind, data = client.receive()
                    self.assertEqual((kind, data["code"]), ("error", "malformed-event"))
                    self.assertIsNone(client.receive())
        with Client(self.address) as client:
            client.send("describe")
            self.assertEqual(client.receive()[0], "info")

    def test_client_leaving_mid_utterance_leaves_nothing_behind(self):
        payload, _ = encode(samples(2, 16000, 1), 2)
        with Client(self.address) as leaving:
            leaving.send("audio-start", {"rate": 16000, "width": 2, "channels": 1})
            leaving.send("audio-chunk", {"rate": 16000, "width": 2, "channels": 1}, payload[:len(payload) // 2])
            time.sleep(0.5)
            self.assertEqual(len(os.listdir(self.server.tmp)), 1, "the utterance is spooled as it arrives")
        self.assert_nothing_left()
        with Client(self.address) as client:
            send_utterance(client, 16000, 1, 2, payload)
            self.assertEqual(client.answer_to_stop()[-1][0], "transcript-stop")

    def test_stopping_finishes_the_utterance_under_way(self):
        stopping = Server(os.path.join(self.folder, "stopping"), ENV["MODEL"], "--no-http",
                          "--wyoming", "tcp://127.0.0.1:0")
        address, audio = ("127.0.0.1", stopping.ports[0]), {"rate": 16000, "width": 2, "channels": 1}
        payload, _ = encode(samples(2, 16000, 1), 2)
        with Client(address) as idle, Client(address) as speaking:
            speaking.send("audio-start", audio)
            speaking.send("audio-chunk", audio, payload[:len(payload) // 2])
            time.sleep(0.5)
            stopping.process.terminate()
            self.assertIsNone(idle.receive())
            speaking.send("audio-chunk", audio, payload[len(payload) // 2:])
            speaking.send("audio-stop")
            self.assertEqual(speaking.answer_to_stop()[-2][0], "transcript")
        self.assertEqual(stopping.stop(), 0)
        self.assertEqual(os.listdir(stopping.tmp), [])


if __name__ == "__main__":
    unittest.main()
