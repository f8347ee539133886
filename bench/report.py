#!/usr/bin/env python3
"""Turns the raw figures compare.sh leaves in OUT_DIR into RESULTS.md and
prints the headline ratios.

    report.py OUT_DIR RESULTS.md
"""
import json
import statistics
import sys
from pathlib import Path

MB = 1024 * 1024
CONVERSION_GOAL = 1.25  # times the floor
E2E_GOAL = 1.02  # times whisper-cli
RELEASED_GOAL = 1.10  # the released engine (CPU plugins), times the one built for this CPU
PEAK_SLACK_MB = 16  # the block buffer, the stdio buffer and the process itself
FFMPEG_GOAL = 0.5  # times ffmpeg's, converting a long file
BUSY_SHARE = 0.10  # others' share of the CPU above which the run counts as busy


def read_meta(out):
    meta = {}
    for line in (out / "meta.env").read_text().splitlines():
        key, _, value = line.partition("=")
        meta[key] = value
    return meta


def measured_by_hand(results):
    """The sections of the previous report that no run makes: each opens with
    "Measured by hand". A rerun keeps them as they are."""
    if not results.exists():
        return []
    sections = results.read_text().split("\n## ")[1:]
    return ["## " + section.rstrip("\n") for section in sections
            if section.partition("\n\n")[2].startswith("Measured by hand")]


def read_runs(path):
    return [float(x) for x in path.read_text().split()]


class Runs:
    """Seconds of the runs of one contender, in round order."""

    def __init__(self, values):
        self.values = values
        self.median = statistics.median(values)
        self.low = min(values)
        self.high = max(values)

    def spread(self):
        return (self.high - self.low) / self.median

    def cells(self):
        return f"{self.median:.3f} | {self.low:.3f}–{self.high:.3f} | {100 * self.spread():.0f}%"


def ratio(ours, other):
    """Ratio of medians, and the range of the per-round ratios: runs of one
    round ran back to back, so these see the same load."""
    rounds = [a / b for a, b in zip(ours.values, other.values)]
    return ours.median / other.median, min(rounds), max(rounds)


def ratio_text(r):
    return f"{r[0]:.2f}× (rounds {r[1]:.2f}–{r[2]:.2f})"


def best_ratio(ours, other):
    """Ratio of the fastest runs: the state with no interference from
    elsewhere and, where asked for, huge pages granted at once."""
    return ours.low / other.low


def verdict(met):
    return "**met**" if met else "**not met**"


class Sized:
    """The runs of one contender on one model size: seconds, peak resident
    set and the engine's own timings, per window of 30 s."""

    def __init__(self, path):
        rows = [[float(x) for x in line.split()] for line in path.read_text().splitlines()]
        self.runs = Runs([r[0] for r in rows])
        self.peak_mb = statistics.median(r[1] for r in rows) / 1024
        # encode ms, windows, then decode, batched-decode and prompt ms
        self.encode_ms = statistics.median(r[2] / r[3] for r in rows)
        self.decode_ms = statistics.median((r[4] + r[5] + r[6]) / r[3] for r in rows)


def read_sized(out, size):
    return {p.name: Sized(p) for p in (out / "sized" / size).iterdir()}


def micro_rows(path):
    data = json.loads(path.read_text())
    medians = {}
    cvs = {}
    for b in data["benchmarks"]:
        if b.get("run_type") != "aggregate":
            continue
        if b["aggregate_name"] == "median":
            medians[b["run_name"]] = b
        elif b["aggregate_name"] == "cv":
            cvs[b["run_name"]] = b["real_time"]
    rows = []
    for name, b in medians.items():
        if "bytes_per_second" in b:
            rate = f"{b['bytes_per_second'] / MB:.0f} MB/s"
        elif "items_per_second" in b:
            rate = f"{b['items_per_second'] / 1e6:.0f} M input samples/s"
        else:
            rate = ""
        cv = f"{100 * cvs[name]:.1f}%" if name in cvs else "n/a"
        rows.append(f"| `{name}` | {b['real_time']:.3f} {b['time_unit']} | {cv} | {rate} |")
    return rows


def main():
    out = Path(sys.argv[1])
    results = Path(sys.argv[2])
    meta = read_meta(out)
    t = {p.name: Runs(read_runs(p)) for p in (out / "times").iterdir()}
    peaks = {}
    peak_times = {}
    for p in (out / "peak").iterdir():
        runs = [line.split() for line in p.read_text().splitlines()]
        peaks[p.name] = (
            statistics.median(float(r[0]) for r in runs),
            statistics.median(int(r[1]) for r in runs) / 1024,
            max(int(r[1]) for r in runs) / 1024,
        )
        peak_times[p.name] = Runs([float(r[0]) for r in runs])

    in10, out10 = int(meta["in10"]), int(meta["out10"])
    in60, out60 = int(meta["in60"]), int(meta["out60"])
    out4g = int(meta["out4g"])
    touched10 = 4 * out10 / MB
    cores = int(meta["cores"])
    elapsed = float(meta["elapsed"])
    others = max(0.0, float(meta["busy_seconds"]) - float(meta["ours_seconds"]))
    others_share = others / (elapsed * cores)
    busy = others_share > BUSY_SHARE

    conv_floor = ratio(t["ours"], t["floor"])
    conv_floor_small = ratio(t["ours"], t["floor_small"])
    conv_ffmpeg = ratio(t["ours"], t["ffmpeg"])
    conv_sox = ratio(t["ours"], t["sox"])
    e2e_cli = ratio(t["e2e_ours"], t["e2e_cli"])
    e2e_two = ratio(t["e2e_ours"], t["e2e_two_step"])
    e2e_native = ratio(t["e2e_ours"], t["e2e_native"])
    # Each long file: (label, output samples, our run's name, ffmpeg's).
    long_files = (("60-minute", out60, "ours", "ffmpeg"),
                  ("4 GiB", out4g, "ours_4g", "ffmpeg_4g"))
    long_goals = []
    for label, samples, ours_name, ffmpeg_name in long_files:
        limit = 4 * samples / MB + PEAK_SLACK_MB
        worst = peaks[ours_name][2]  # the worst run decides
        speed = ratio(peak_times[ours_name], peak_times[ffmpeg_name])
        long_goals.append((label, samples, limit, worst, worst <= limit, speed,
                           speed[0] <= FFMPEG_GOAL))
    sizes = meta["sizes"].split()
    sized = {size: read_sized(out, size) for size in sizes}
    model_size = meta["model_size"]
    headline = sized[model_size]
    sized_cli = ratio(headline["ours"].runs, headline["cli"].runs)
    sized_native = ratio(headline["ours"].runs, headline["native"].runs)
    sized_cli_met = sized_cli[0] <= E2E_GOAL
    sized_native_met = sized_native[0] <= RELEASED_GOAL
    seconds10 = float(meta["seconds10"])
    # The huge-page floor swings with how readily the kernel grants huge
    # pages, so the goal must hold for the medians and for the fastest runs.
    conv_best = best_ratio(t["ours"], t["floor"])
    conv_small_best = best_ratio(t["ours"], t["floor_small"])
    conv_worse = max(conv_floor[0], conv_best)
    conv_small_worse = max(conv_floor_small[0], conv_small_best)
    conv_met = conv_worse <= CONVERSION_GOAL
    conv_small_met = conv_small_worse <= CONVERSION_GOAL
    e2e_met = e2e_cli[0] <= E2E_GOAL
    two_met = e2e_two[0] < 1.0
    released_met = e2e_native[0] <= RELEASED_GOAL

    compute = t["ours"].low - t["floor"].low
    per_mb = 1000 * t["touch"].median / touched10
    per_mb_best = 1000 * t["touch"].low / touched10
    per_mb_small = 1000 * t["touch_small"].median / touched10
    conv_share = t["ours"].median / t["e2e_ours"].median

    def missed(met, measured, goal, what):
        if met:
            return ""
        return f" Missed by {100 * (measured / goal - 1):.1f}% {what}."

    lines = []
    w = lines.append
    w("# Benchmark results")
    w("")
    w(f"Written by `bench/compare.sh` on {meta['date']}, but for the sections measured "
      "by hand, which say so and which a rerun keeps. To rerun (sets itself up, "
      "about 40 minutes on 2 cores): `bench/compare.sh`.")
    w("Times are wall-clock seconds of whole processes, the page cache warm; runs go "
      "round-robin so load from elsewhere falls on every contender alike. "
      "Spread = (max − min) / median. A ratio is ours ÷ theirs: the ratio of the "
      "medians, with the range of the per-round ratios; the order of the contenders "
      "rotates from round to round.")
    w("")
    w("## Machine")
    w("")
    w("| | |")
    w("| --- | --- |")
    w(f"| CPU | {meta['cpu']}, {cores} cores; flags {meta['cpu_flags'].strip()} |")
    w(f"| memory | {meta['memory_mb']} MB; transparent huge pages: {meta['thp']} |")
    w(f"| system | {meta['os']}, Linux {meta['kernel']} |")
    w(f"| our build | {meta['compiler']}, CMake build type {meta['build_type']} |")
    w(f"| engine | {meta['engine']} (shared libraries and whisper-cli from the same tree), "
      "as released: CPU plugins, of which it keeps the best this CPU runs |")
    w(f"| others | {meta['ffmpeg']}, {meta['sox']}, Google Benchmark {meta['benchmark']} |")
    w(f"| load | 1/5/15-min load average {meta['load_before']} before, {meta['load_after']} after |")
    w(f"| runs | {meta['runs']} per conversion figure, {meta['e2e_runs']} per end-to-end "
      f"figure with the test model, {meta['sized_runs']} per model size, "
      f"{meta['peak_runs']} per memory figure |")
    w("")
    if busy:
        w(f"**The machine was busy:** other processes used {100 * others_share:.0f}% of its "
          f"CPU over the {elapsed:.0f} s of measuring (ours not counted), so figures are "
          "noisier than on an idle machine; the per-round ratios show how much.")
    else:
        w(f"The machine was quiet: other processes used {100 * others_share:.0f}% of its CPU "
          f"over the {elapsed:.0f} s of measuring.")
    w("")

    w("## Goals")
    w("")
    w("| goal | measured | |")
    w("| --- | --- | --- |")
    w(f"| conversion of the 10-minute file ≤ {CONVERSION_GOAL}× the design's floor, its "
      f"memory allocated as the library allocates it (huge pages asked for) | "
      f"{ratio_text(conv_floor)}; fastest runs {conv_best:.2f}× | {verdict(conv_met)} |")
    w(f"| the same against the floor with plain malloc (4 KiB pages, as the pipeline "
      f"allocated before) | {ratio_text(conv_floor_small)}; fastest runs "
      f"{conv_small_best:.2f}× | {verdict(conv_small_met)} |")
    w(f"| end to end with the {model_size} model, {meta['text_tokens']} text tokens a window: "
      f"host ≤ {E2E_GOAL}× the engine's own whisper-cli | {ratio_text(sized_cli)} | "
      f"{verdict(sized_cli_met)} |")
    w(f"| end to end with the {model_size} model: the released engine ≤ "
      f"{RELEASED_GOAL:.2f}× the same engine built for this CPU | {ratio_text(sized_native)} | "
      f"{verdict(sized_native_met)} |")
    w(f"| the same three with the 2.4 MB test model, whose engine work is almost nil (so they "
      f"weigh mostly our own overhead): host ≤ {E2E_GOAL}× whisper-cli | "
      f"{ratio_text(e2e_cli)} | {verdict(e2e_met)} |")
    w(f"| host faster than ffmpeg + whisper-cli | {ratio_text(e2e_two)} | {verdict(two_met)} |")
    w(f"| the released engine ≤ {RELEASED_GOAL:.2f}× the same engine "
      f"built for this CPU | {ratio_text(e2e_native)} | {verdict(released_met)} |")
    for label, _, limit, worst, peak_met, speed, speed_met in long_goals:
        w(f"| peak memory converting the {label} file ≤ 4 B per output sample + "
          f"{PEAK_SLACK_MB} MB = {limit:.0f} MB | {worst:.0f} MB (worst run) | "
          f"{verdict(peak_met)} |")
        w(f"| time converting the {label} file ≤ {FFMPEG_GOAL}× ffmpeg's | {ratio_text(speed)} | "
          f"{verdict(speed_met)} |")
    w("")
    w(f"Conversion is also {ratio_text(conv_ffmpeg)} ffmpeg's time and "
      f"{ratio_text(conv_sox)} sox's.")
    notes = [
        missed(conv_met, conv_worse, CONVERSION_GOAL,
               f"against the huge-page floor: with the first touch that cheap, the "
               f"{compute:.3f} s the pipeline spends widening and interpolating (which the "
               f"floor does not do) is most of its time; see below"),
        missed(conv_small_met, conv_small_worse, CONVERSION_GOAL,
               "against the plain-malloc floor"),
        missed(sized_cli_met, sized_cli[0], E2E_GOAL,
               f"with the {model_size} model, where the engine's own encode time per window "
               f"was {headline['ours'].encode_ms / headline['cli'].encode_ms:.2f}× whisper-cli's "
               "although both run the same engine code on the same samples: that much of the "
               "difference is load on the engine itself, not either host"),
        missed(sized_native_met, sized_native[0], RELEASED_GOAL,
               f"by the released engine against the one built for this CPU, {model_size} model"),
        missed(e2e_met, e2e_cli[0], E2E_GOAL,
               "(both run the same engine code on the same number of samples; the difference "
               "is what each does before the engine, plus the noise the per-round range shows)"),
        missed(two_met, e2e_two[0], 1.0,
               "against the two-step route (ffmpeg streams, so its conversion pays no whole-file "
               "first touch; see the conversion table)"),
        missed(released_met, e2e_native[0], RELEASED_GOAL,
               "by the released engine against the one built for this CPU"),
    ]
    for label, _, limit, worst, peak_met, speed, speed_met in long_goals:
        notes.append(missed(peak_met, worst, limit, f"over the memory limit on the {label} file"))
        notes.append(missed(speed_met, speed[0], FFMPEG_GOAL, f"against ffmpeg on the {label} file"))
    for note in notes:
        if note:
            w("")
            w(note.strip())
    w("")

    w("## Conversion: the 10-minute file to 16 kHz mono float")
    w("")
    w(f"44.1 kHz stereo 16-bit noise, {in10} input samples, {out10} output samples.")
    w("")
    w("| | median s | min–max s | spread | ours ÷ this |")
    w("| --- | --- | --- | --- | --- |")
    w(f"| ours: whisper_inf_transcribe with no model (read, convert, stop) | {t['ours'].cells()} | |")
    w(f"| floor: read the file through one block + first touch of 4 B/output sample, "
      f"allocated as the library does | {t['floor'].cells()} | {ratio_text(conv_floor)} |")
    w(f"| floor with plain malloc (4 KiB pages) | {t['floor_small'].cells()} | "
      f"{ratio_text(conv_floor_small)} |")
    w(f"| `ffmpeg -ar 16000 -ac 1 -f f32le` | {t['ffmpeg'].cells()} | {ratio_text(conv_ffmpeg)} |")
    w(f"| `sox -t f32 -r 16000 -c 1` | {t['sox'].cells()} | {ratio_text(conv_sox)} |")
    w(f"| part of the floor: first touch only ({touched10:.0f} MB) | {t['touch'].cells()} | |")
    w(f"| the same with plain malloc | {t['touch_small'].cells()} | |")
    w(f"| part of the floor: read only (`dd bs=1M`, one reused buffer) | {t['read'].cells()} | |")
    w("")
    w("### Where the time goes")
    w("")
    w(f"- First touch of fresh memory costs {per_mb_small:.2f} ms per MB here with "
      f"ordinary 4 KiB pages (each page faults on its first write, and on this virtual "
      f"machine a fault is expensive), but {per_mb:.2f} ms per MB (median; "
      f"{per_mb_best:.2f} in the fastest run) where the kernel grants 2 MiB pages "
      f"(transparent huge pages: `{meta['thp']}`; how fast it grants them depends on how "
      f"fragmented free memory is, hence the wide spread). The design must hold the whole "
      f"result, {touched10:.0f} MB for 10 minutes: "
      f"{t['touch_small'].median:.3f} s with small pages, {t['touch'].median:.3f} s with "
      f"huge ones. The library therefore asks for huge pages on its output array "
      f"(platform/sample_memory.h); a refusal just leaves small pages. With small pages "
      f"its conversion would take about the plain-malloc floor plus its compute, "
      f"{t['floor_small'].median + compute:.2f} s.")
    w(f"- Copying the file out of the page cache into a reused buffer takes "
      f"{t['read'].median:.3f} s; the library reads it the same way, 64 Ki samples at a time.")
    w(f"- In the fastest runs ours takes {compute:.3f} s more than its floor: widening the samples and the "
      "fused downmix-and-interpolation pass (see the micro-benchmarks below, which run on warm, "
      "reused buffers and so show that compute alone), plus process start and the library's "
      "log lines.")
    w("- ffmpeg and sox stream both ways: they hold a few MB at a time (peak resident set "
      "below), but each filters properly where ours interpolates linearly, so they compute "
      f"more per sample; ours is {conv_ffmpeg[0]:.2f}× ffmpeg's time. The library must give "
      "the engine one array of all samples, so its output cannot be streamed; its input is.")
    w("")

    w("## End to end: the 10-minute file through models of the published sizes")
    w("")
    w(f"Generated by `make_test_model --size SIZE --text-tokens {meta['text_tokens']}`: the "
      "published hyperparameters, tensor shapes and types (f16 matrices), so the engine "
      "allocates and computes what it does for the published model; the weights are not "
      f"trained, and every 30-second window decodes {meta['text_tokens']} text tokens, as "
      "speech of about 2.5 tokens a second does. Same settings as below; ours, whisper-cli "
      "and ours with the engine built for this CPU take turns. The real-time factor is the "
      f"median time over the {seconds10:.0f} s of audio; encode and decode are the engine's "
      "own timing report (`whisper_print_timings`) per 30-second window, decode including "
      "the batched prompt; peak is the median peak resident set.")
    for size in sizes:
        s = sized[size]
        w("")
        w(f"### {size} ({int(meta['model_bytes_' + size]) / MB:.1f} MiB)")
        w("")
        w("| | median s | min–max s | spread | ours ÷ this | real-time factor | "
          "encode ms / window | decode ms / window | peak MB |")
        w("| --- | --- | --- | --- | --- | --- | --- | --- | --- |")
        for name, label in (("ours", "ours: `whisper-inf`"), ("cli", "whisper-cli"),
                            ("native", "ours, engine built for this CPU")):
            cell = "" if name == "ours" else ratio_text(ratio(s["ours"].runs, s[name].runs))
            w(f"| {label} | {s[name].runs.cells()} | {cell} | "
              f"{s[name].runs.median / seconds10:.3f} | {s[name].encode_ms:.0f} | "
              f"{s[name].decode_ms:.0f} | {s[name].peak_mb:.0f} |")
    w("")
    w("Both hosts hand the engine the same samples, so its encode and decode times should "
      "match between them; where they differ, that is load from elsewhere, and the end-to-end "
      "ratio means no more than they do.")
    w("")

    w("## End to end: the 10-minute file through the generated test model")
    w("")
    w("The 2.4 MB test model has 16 state channels and one layer: the engine's work on it "
      "is almost nil, so these figures weigh our own overhead, not what a user with a "
      "real model sees (the sizes above do).")
    w("")
    w(f"Same WAV file, same model, same engine libraries; greedy sampling with the engine's "
      f"best-of, {meta['threads']} threads, language en, nothing printed but the result. "
      "whisper-cli runs as `-t 4 -bs 1` (a beam size of 1 selects greedy; `-nt` is not "
      "used since it also changes decoding). Segments produced: ours "
      f"{meta['segments_ours']}, whisper-cli {meta['segments_cli']}.")
    w("")
    w("| | median s | min–max s | spread | ours ÷ this |")
    w("| --- | --- | --- | --- | --- |")
    w(f"| ours: `whisper-inf -m MODEL FILE` | {t['e2e_ours'].cells()} | |")
    w(f"| whisper-cli on the same file | {t['e2e_cli'].cells()} | {ratio_text(e2e_cli)} |")
    w(f"| two steps: ffmpeg to a 16 kHz WAV, then whisper-cli | {t['e2e_two_step'].cells()} | "
      f"{ratio_text(e2e_two)} |")
    w(f"| ours with the engine built for this CPU (`GGML_NATIVE`) | {t['e2e_native'].cells()} | "
      f"{ratio_text(e2e_native)} |")
    w("")
    w(f"Our conversion (above) is {100 * conv_share:.0f}% of our end-to-end time; the engine's "
      "encoder and decoder are the rest, and they run the same code in the first three.")
    w("The first three use the engine as released, whose CPU code comes as plugins, of which "
      "it keeps the best this CPU runs; the last row is the same host with the engine built for "
      "every instruction set of this CPU (`ENGINE_CPU=native scripts/provision-engine.sh`). "
      "The engine's own per-stage timings (`whisper_print_timings` on standard error) show "
      "where the two differ.")
    widest = max(t[k].spread() for k in ("e2e_ours", "e2e_cli", "e2e_two_step", "e2e_native"))
    if widest > E2E_GOAL - 1:
        w(f"Single runs spread by up to {100 * widest:.0f}%, more than the "
          f"{100 * (E2E_GOAL - 1):.0f}% margin of the goal: these verdicts rest on the medians "
          "and the per-round ratios, and a rerun on an idle machine with more runs "
          "(E2E_RUNS) settles them better.")
    w("")

    w("## Long files: peak memory and time")
    w("")
    w("The 60-minute file is 44.1 kHz stereo noise, "
      f"{in60} input samples; the 4 GiB file is the largest a WAV header can state, "
      "4 GiB of 48 kHz stereo data (6.2 hours), sparse, so reading it costs only the "
      "kernel's zero pages. The engine needs 4 B per output sample in one array whatever "
      "the design; the limit allows that and "
      f"{PEAK_SLACK_MB} MB more. Peak is the resident set of the whole process, "
      "read by `/usr/bin/time`; ffmpeg converts as `ffmpeg -i FILE -ar 16000 -ac 1 -f f32le`.")
    w("")
    w("| file | | output samples | median peak MB | worst MB | limit MB | median s | ours ÷ this |")
    w("| --- | --- | --- | --- | --- | --- | --- | --- |")
    rows = (("60-minute", "ours", "ours (no-model pipeline)", None),
            ("60-minute", "ffmpeg", "ffmpeg", "ours"),
            ("60-minute", "sox", "sox", "ours"),
            ("4 GiB", "ours_4g", "ours (no-model pipeline)", None),
            ("4 GiB", "ffmpeg_4g", "ffmpeg", "ours_4g"))
    limits = {label: (samples, limit) for label, samples, limit, *_ in long_goals}
    for label, name, contender, ours_name in rows:
        sec, med, worst = peaks[name]
        samples, limit = limits[label]
        against = ratio_text(ratio(peak_times[ours_name], peak_times[name])) if ours_name else ""
        w(f"| {label} | {contender} | {samples} | {med:.0f} | {worst:.0f} | {limit:.0f} | "
          f"{sec:.2f} | {against} |")
    w("")

    rows = micro_rows(out / "micro.json")
    w("## Micro-benchmarks (Google Benchmark, 5 repetitions)")
    w("")
    w("One minute of 44.1 kHz stereo for the reader; one minute at the given rate and "
      "channel count for the converter; 10 or 1000 segments for the document writer. "
      f"Our code built as {meta['build_type']}.")
    w("")
    w("| benchmark | median | cv | throughput |")
    w("| --- | --- | --- | --- |")
    lines.extend(rows)
    w("")
    for section in measured_by_hand(results):
        w(section)
        w("")
    results.write_text("\n".join(lines))

    print(f"conversion, ours / floor:  {ratio_text(conv_floor)}, fastest runs {conv_best:.2f}×  "
          f"goal <= {CONVERSION_GOAL}: {'met' if conv_met else 'NOT met'}")
    print(f"conversion, ours / plain-malloc floor: {ratio_text(conv_floor_small)}, fastest runs "
          f"{conv_small_best:.2f}×  goal <= {CONVERSION_GOAL}: "
          f"{'met' if conv_small_met else 'NOT met'}")
    print(f"conversion, ours / ffmpeg: {ratio_text(conv_ffmpeg)}")
    print(f"conversion, ours / sox:    {ratio_text(conv_sox)}")
    print(f"end to end, {model_size} model, ours / whisper-cli: {ratio_text(sized_cli)}  goal <= "
          f"{E2E_GOAL}: {'met' if sized_cli_met else 'NOT met'}")
    print(f"end to end, {model_size} model, released / native engine: {ratio_text(sized_native)}  "
          f"goal <= {RELEASED_GOAL}: {'met' if sized_native_met else 'NOT met'}")
    print(f"end to end, test model, ours / whisper-cli: {ratio_text(e2e_cli)}  goal <= {E2E_GOAL}: "
          f"{'met' if e2e_met else 'NOT met'}")
    print(f"end to end, ours / two-step:    {ratio_text(e2e_two)}  goal < 1: "
          f"{'met' if two_met else 'NOT met'}")
    print(f"end to end, released / native engine: {ratio_text(e2e_native)}  goal <= "
          f"{RELEASED_GOAL}: {'met' if released_met else 'NOT met'}")
    for label, _, limit, worst, peak_met, speed, speed_met in long_goals:
        print(f"peak memory, {label} file: {worst:.0f} MB, limit {limit:.0f} MB: "
              f"{'met' if peak_met else 'NOT met'}")
        print(f"time, {label} file, ours / ffmpeg: {ratio_text(speed)}  goal <= {FFMPEG_GOAL}: "
              f"{'met' if speed_met else 'NOT met'}")
    print(f"wrote {results}")


if __name__ == "__main__":
    main()
