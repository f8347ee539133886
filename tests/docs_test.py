#!/usr/bin/env python3
"""Checks the README and docs/ as a reader meets them.

    docs_test.py links [DIR]        every relative link and #anchor resolves,
                                    every code block says whether it is run;
                                    in DIR, such as an installed documentation
                                    folder, rather than this checkout
    docs_test.py examples LANG...   runs the complete examples in LANG

Examples run in WORK (default: a fresh temporary folder), which gets the
generated model as ggml-base.en.bin and the sample as samples/hello.wav, with
their paths from MODEL and SAMPLE; each must succeed and print the model's
text. The compilers and interpreters come from CC, MCS, MONO and NODE;
INCLUDE_DIR and LIBRARY build C examples; the rest of the environment (PATH,
PYTHONPATH, the library path) is passed on as set.
"""
import os
import re
import shlex
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
FENCE = re.compile(r"^```(\S*) ?(\S*)$")
MARKED_LANGUAGES = {"c", "csharp", "python", "js", "sh", "cmake"}
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
HEADING = re.compile(r"^#{1,6} +(.*?) *#*$")
MODEL_TEXT = "tiny test"


def blocks(page):
    """Yields (language, mark, code, line number) of each fenced block."""
    opened = None
    for number, line in enumerate(page.read_text(encoding="utf-8").splitlines(), 1):
        fence = FENCE.match(line)
        if opened is None and fence:
            opened = (fence[1], fence[2], [], number)
        elif opened is not None and line == "```":
            yield opened[0], opened[1], "\n".join(opened[2]) + "\n", opened[3]
            opened = None
        elif opened is not None:
            opened[2].append(line)


def prose(page):
    """The page's lines outside code blocks."""
    inside = False
    for line in page.read_text(encoding="utf-8").splitlines():
        if line.startswith("```"):
            inside = not inside
        elif not inside:
            yield line


def anchors(page):
    """GitHub's anchors for the page's headings."""
    seen = {}
    for line in prose(page):
        heading = HEADING.match(line)
        if heading:
            slug = re.sub(r"[^\w\- ]", "", heading[1].lower()).replace(" ", "-")
            seen[slug] = seen.get(slug, -1) + 1
            yield slug if seen[slug] == 0 else f"{slug}-{seen[slug]}"


def pages(root):
    return [root / "README.md", *sorted((root / "docs").glob("*.md"))]


def check_links(root):
    problems = [] if (root / "docs").is_dir() else [f"{root}: no docs/ folder"]
    for page in pages(root):
        where = page.relative_to(root)
        for language, mark, _, number in blocks(page):
            if language in MARKED_LANGUAGES and mark not in ("example", "fragment"):
                problems.append(f"{where}:{number}: a {language} block is neither 'example' nor 'fragment'")
        for line in prose(page):
            for target in LINK.findall(line):
                if re.match(r"[a-z]+:", target):
                    continue
                path, _, anchor = target.partition("#")
                linked = (page.parent / path).resolve() if path else page
                if not linked.exists():
                    problems.append(f"{where}: {target}: no such file")
                elif anchor and anchor not in anchors(linked):
                    problems.append(f"{where}: {target}: no such heading")
    return problems


def program(language, code):
    """C and C# blocks without a main are statements: put them in one."""
    if language not in ("c", "csharp") or re.search(r"\bmain\s*\(|\bMain\s*\(", code):
        return code
    lines = code.splitlines()
    head = 0
    while head < len(lines) and (lines[head].startswith(("#include", "using ")) or not lines[head].strip()):
        head += 1
    body = "\n".join(lines[head:])
    opening = "int main(void) {" if language == "c" else "static class Program { static void Main() {"
    closing = "return 0; }" if language == "c" else "} }"
    return "\n".join(lines[:head] + [opening, body, closing]) + "\n"


def commands(language, source):
    env = os.environ
    exe = str(source.with_suffix(".exe"))
    return {
        "sh": [["bash", "-e", str(source)]],
        "python": [[sys.executable, str(source)]],
        "js": [[*shlex.split(env.get("NODE", "node")), str(source)]],
        "c": [[env.get("CC", "cc"), "-std=c99", "-Wall", "-Wextra", "-Werror", "-I", env.get("INCLUDE_DIR", ""),
               str(source), env.get("LIBRARY", ""), "-o", exe], [exe]],
        "csharp": [[env.get("MCS", "mcs"), "-nologo", "-warnaserror", "-r:System.Runtime.Serialization.dll",
                    "-r:System.Net.Http.dll", f"-resource:{ROOT / 'tools/models.json'},WhisperInf.models.json",
                    f"-out:{exe}", str(ROOT / "bindings/csharp/WhisperInf.cs"), str(source)],
                   [env.get("MONO", "mono"), exe]],
    }[language]


def run_examples(languages, work):
    (work / "samples").mkdir(parents=True, exist_ok=True)
    for link, target in ((work / "ggml-base.en.bin", os.environ["MODEL"]),
                         (work / "samples/hello.wav", os.environ["SAMPLE"])):
        link.unlink(missing_ok=True)
        link.symlink_to(target)
    suffixes = {"sh": ".sh", "python": ".py", "js": ".js", "c": ".c", "csharp": ".cs"}
    problems, ran = [], 0
    for page in pages(ROOT):
        for language, mark, code, number in blocks(page):
            if mark != "example" or language not in languages:
                continue
            name = f"{page.stem}-{number}"
            source = work / f"{name}{suffixes[language]}"
            source.write_text(program(language, code), encoding="utf-8")
            for command in commands(language, source):
                result = subprocess.run(command, cwd=work, capture_output=True, text=True, timeout=300)
                if result.returncode != 0:
                    problems.append(f"{page.name}:{number}: {shlex.join(command)} failed:\n"
                                    f"{result.stdout}{result.stderr}")
                    break
            else:
                if MODEL_TEXT not in result.stdout:
                    problems.append(f"{page.name}:{number}: printed no '{MODEL_TEXT}':\n{result.stdout}")
            ran += 1
    print(f"{ran} examples in {', '.join(languages)} run")
    return problems if ran else ["no examples found"]


def main(argv):
    if argv[1:2] == ["links"] and len(argv) <= 3:
        problems = check_links(Path(argv[2]).resolve() if len(argv) == 3 else ROOT)
    elif argv[1:2] == ["examples"] and len(argv) > 2:
        work = os.environ.get("WORK")
        with tempfile.TemporaryDirectory() as scratch:
            problems = run_examples(argv[2:], Path(work or scratch).resolve())
    else:
        print(__doc__, file=sys.stderr)
        return 2
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
