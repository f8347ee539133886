"""The model catalogue, tools/models.json, against the engine's own lists in
the provisioned engine's models/ (provision-engine.sh copies them there):
its names are the union of download-ggml-model.sh's and .cmd's, and its
SHA-1 column is the table of models/README.md.

    model_catalog_test.py CATALOGUE ENGINE_MODELS_DIR     (exit 77: skipped)
"""
import json
import re
import sys
from pathlib import Path

catalogue, engine = Path(sys.argv[1]), Path(sys.argv[2])
if not (engine / "README.md").is_file():
    print(f"skipped: no {engine}/README.md; an engine provisioned before it was kept lacks it")
    sys.exit(77)
entries = json.loads(catalogue.read_text())
shell = re.search(r'^models="([^"]*)"', (engine / "download-ggml-model.sh").read_text(), re.M).group(1)
batch = re.search(r"^set models=((?:.*\^\r?\n)*.*)", (engine / "download-ggml-model.cmd").read_text(), re.M).group(1)
names = set(shell.split()) | set(batch.replace("^", " ").split())
table = dict(re.findall(r"^\| (\S+) +\| [^|]+\| `([0-9a-f]{40})` \|", (engine / "README.md").read_text(), re.M))

faults = []
if sorted(entry["name"] for entry in entries) != sorted(names):
    faults.append(f"names differ: catalogue only {sorted({e['name'] for e in entries} - names)}, "
                  f"engine only {sorted(names - {e['name'] for e in entries})}")
if len(table) < 16 or {e["name"]: e["sha1"] for e in entries if "sha1" in e} != table:
    faults.append(f"SHA-1s differ from the README's table {table}")
for entry in entries:
    repository = "akashmjn/tinydiarize-whisper.cpp" if "tdrz" in entry["name"] else "ggerganov/whisper.cpp"
    if (entry["file"], entry["url"]) != (f"ggml-{entry['name']}.bin", f"{repository}/resolve/main/ggml-{entry['name']}.bin"):
        faults.append(f"{entry['name']}: file {entry['file']}, url {entry['url']}")
print("\n".join(faults) or f"{len(entries)} models, {len(table)} SHA-1s: as the engine has them")
sys.exit(1 if faults else 0)
