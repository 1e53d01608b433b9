#!/usr/bin/env python3
"""Writes the benchmark corpus: a reproducible tree of documents of the kinds
a user's folder holds, with English text on a handful of topics so that
searches have right answers.

    corpus.py DIR [--files N] [--seed S] [--queries FILE]

Same seed and count, same bytes (file times aside). DIR must be absent or
already hold a corpus of the same parameters: a stamp file DIR.complete beside
it records them, so a second run returns at once. What goes in (shares of N):
  short notes (.txt), Markdown, long texts of 2,500+ words (far beyond 2,048
  tokens), JSON, CSV, HTML, XML, CSS, JS, Python, logs, PDFs of 1 to 30 pages
  (some with blank pages, a few damaged), files nothing is read from (.png,
  .zip, .bin, .gz, no extension, dot files), a few empty and white-space-only
  text files, upper-case extensions, CRLF line ends, invalid UTF-8 bytes, a
  byte-order mark, non-ASCII text, a symbolic link to a file and one to a
  directory; in nested directories up to five levels deep.
--queries writes one search query per line, drawn from the same topics.
"""
import argparse
import datetime
import hashlib
import io
import json
import os
import random
import shutil
import struct
import sys
import textwrap
import zipfile
import zlib
from pathlib import Path

# The topics' words (nouns, verbs, adjectives), each list one text in a data
# file beside this script.
TOPICS_FILE = Path(__file__).resolve().parent / "corpus_topics.json"
TOPICS = {
    name: {kind: words.split() for kind, words in lists.items()}
    for name, lists in json.loads(TOPICS_FILE.read_text("utf-8")).items()
}
COMMON_NOUNS = "team plan week report meeting note idea result question morning weekend family friend".split()
NAMES = "Alice Bruno Chen Dana Emeka Farah Gustav Hana Ivan Julia Kofi Lena Marco Nadia Omar Priya".split()
NON_ASCII = ["café", "naïve", "Zürich", "São Paulo", "résumé", "jalapeño", "Kraków", "façade", "über",
             "—", "…", "°C", "€", "½", "☕", "🚲", "日本", "Ελλάδα"]

TEMPLATES = [
    "The {a} {n} needs attention before the {n2} is ready.",
    "{Name} decided to {v} the {n} after reading about the {a} {n2}.",
    "We should {v} the {n} every {period}, especially when the {n2} looks {a}.",
    "A {a} {n} can change how you {v} the {n2}.",
    "Last {period} the {n} was {a}, so {name} had to {v} it again.",
    "Notes on the {n}: {v} it slowly and keep the {n2} {a}.",
    "Why does the {n} {v} differently when the {n2} is {a}?",
    "Remember to {v} the {n} and write down what happened to the {n2}.",
    "The report compares the {a} {n} with the {n2} from the previous {period}.",
    "If the {n} fails, {v} the {n2} first and check the {a} parts.",
    "{Name} says the best way to {v} a {n} is with a {a} {n2}.",
    "There is a {a} {n} near the {n2}, and we plan to {v} it soon.",
]
PERIODS = "day week month season year quarter weekend morning".split()
QUERY_TEMPLATES = [
    "how to {v} a {a} {n}",
    "{n} and {n2}",
    "notes about the {n}",
    "when should I {v} the {n}",
    "{a} {n} problems",
    "what did {name} write about the {n2}",
    "{n} {n2} {period} plan",
    "best way to {v} {n}",
]

TEXT_KINDS = [  # (kind, share of the corpus)
    ("note", 0.22), ("markdown", 0.11), ("long", 0.05), ("json", 0.07), ("csv", 0.05), ("html", 0.06),
    ("xml", 0.02), ("css", 0.02), ("js", 0.02), ("python", 0.06), ("log", 0.05), ("pdf", 0.05),
    ("binary", 0.09), ("tricky", 0.13),
]


class Writer:
    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.topic_names = sorted(TOPICS)

    # --- text ---------------------------------------------------------------
    def topic(self):
        return self.rng.choice(self.topic_names)

    def sentence(self, topic, ascii_only=False):
        r = self.rng
        # Mostly on topic, now and then a stray sentence from elsewhere.
        t = TOPICS[topic if r.random() < 0.85 else r.choice(self.topic_names)]
        name = r.choice(NAMES)
        s = r.choice(TEMPLATES).format(
            a=r.choice(t["adjs"]), n=r.choice(t["nouns"] + COMMON_NOUNS[:2]), n2=r.choice(t["nouns"]),
            v=r.choice(t["verbs"]), period=r.choice(PERIODS), name=name, Name=name)
        if not ascii_only and r.random() < 0.04:
            s = s[:-1] + " (" + r.choice(NON_ASCII) + ")" + s[-1]
        return s

    def paragraph(self, topic, sentences, ascii_only=False):
        return " ".join(self.sentence(topic, ascii_only) for _ in range(sentences))

    def words(self, topic, minimum, ascii_only=False):
        out, count = [], 0
        while count < minimum:
            p = self.paragraph(topic, self.rng.randint(3, 8), ascii_only)
            out.append(p)
            count += len(p.split())
        return out

    def title(self, topic):
        t = TOPICS[topic]
        return f"{self.rng.choice(t['adjs']).capitalize()} {self.rng.choice(t['nouns'])}"

    def query(self):
        r = self.rng
        t = TOPICS[self.topic()]
        return r.choice(QUERY_TEMPLATES).format(
            a=r.choice(t["adjs"]), n=r.choice(t["nouns"]), n2=r.choice(t["nouns"]), v=r.choice(t["verbs"]),
            period=r.choice(PERIODS), name=r.choice(NAMES))

    # --- documents by kind -----------------------------------------------------
    def note(self, topic):
        return self.paragraph(topic, self.rng.randint(1, 5)) + "\n"

    def markdown(self, topic):
        parts = [f"# {self.title(topic)}\n"]
        for _ in range(self.rng.randint(2, 6)):
            parts.append(f"## {self.title(topic)}\n\n{self.paragraph(topic, self.rng.randint(2, 7))}\n")
            if self.rng.random() < 0.4:
                parts.append("\n".join(f"- {self.sentence(topic)}" for _ in range(self.rng.randint(2, 5))) + "\n")
        return "\n".join(parts)

    def long(self, topic):
        # 2,500+ words: well past the 2,048-token cut.
        return "\n\n".join(self.words(topic, self.rng.randint(2500, 6000))) + "\n"

    def json_doc(self, topic):
        records = [{"id": i, "title": self.title(topic), "author": self.rng.choice(NAMES),
                    "tags": [topic, self.rng.choice(TOPICS[topic]["nouns"])],
                    "body": self.paragraph(topic, self.rng.randint(1, 4))}
                   for i in range(self.rng.randint(1, 12))]
        return json.dumps({"topic": topic, "records": records}, indent=2, ensure_ascii=False) + "\n"

    def csv_doc(self, topic):
        t = TOPICS[topic]
        rows = ["date,item,amount,comment"]
        for i in range(self.rng.randint(5, 80)):
            rows.append(f"2024-{1 + i % 12:02d}-{1 + i % 28:02d},{self.rng.choice(t['nouns'])},"
                        f"{self.rng.uniform(1, 900):.2f},\"{self.sentence(topic)}\"")
        return "\n".join(rows) + "\n"

    def html(self, topic):
        body = "\n".join(f"<p>{self.paragraph(topic, self.rng.randint(2, 6))}</p>"
                         for _ in range(self.rng.randint(1, 6)))
        return (f"<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\">"
                f"<title>{self.title(topic)}</title></head>\n<body>\n<h1>{self.title(topic)}</h1>\n{body}\n"
                f"</body>\n</html>\n")

    def xml(self, topic):
        items = "\n".join(f"  <entry author=\"{self.rng.choice(NAMES)}\">{self.sentence(topic)}</entry>"
                          for _ in range(self.rng.randint(2, 20)))
        return f"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<notes topic=\"{topic}\">\n{items}\n</notes>\n"

    def css(self, topic):
        rules = []
        for i in range(self.rng.randint(3, 25)):
            rules.append(f"/* {self.sentence(topic)} */\n.{topic}-{i} {{\n  margin: {i}px;\n"
                         f"  color: #{self.rng.randrange(0x1000000):06x};\n}}\n")
        return "\n".join(rules)

    def js(self, topic):
        t = TOPICS[topic]
        fns = []
        for i in range(self.rng.randint(2, 10)):
            noun = self.rng.choice(t["nouns"]).replace(" ", "_").replace("-", "_")
            fns.append(f"// {self.sentence(topic)}\nfunction {self.rng.choice(t['verbs']).split()[0]}_{noun}_{i}"
                       f"(items) {{\n  return items.filter((x) => x.{noun} > {i});\n}}\n")
        return "\n".join(fns)

    def python(self, topic):
        t = TOPICS[topic]
        out = [f'"""{self.paragraph(topic, 2)}"""\n', "import json\n"]
        for i in range(self.rng.randint(2, 12)):
            noun = self.rng.choice(t["nouns"]).replace(" ", "_").replace("-", "_")
            verb = self.rng.choice(t["verbs"]).split()[0]
            out.append(f"\ndef {verb}_{noun}(data, limit={i + 1}):\n    \"\"\"{self.sentence(topic)}\"\"\"\n"
                       f"    # {self.sentence(topic)}\n    return [x for x in data if x.get('{noun}')][:limit]\n")
        return "".join(out)

    def log(self, topic):
        lines = []
        start = datetime.datetime(2024, 3, 1, 8, 0, 0)
        for i in range(self.rng.randint(10, 400)):
            when = start + datetime.timedelta(seconds=37 * i + self.rng.randint(0, 30))
            level = self.rng.choice(["INFO", "INFO", "INFO", "DEBUG", "WARN", "ERROR"])
            lines.append(f"{when.isoformat()} {level} [{topic}] {self.sentence(topic, ascii_only=True)}")
        return "\n".join(lines) + "\n"

    def pdf(self, topic):
        from fpdf import FPDF

        pdf = FPDF()
        pdf.set_creation_date(datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc))
        pdf.set_title(self.title(topic))
        pdf.set_font("Helvetica", size=11)
        pages = self.rng.randint(1, 30)
        for _ in range(pages):
            pdf.add_page()
            if self.rng.random() < 0.05:
                continue  # a page with no text on it
            pdf.set_font("Helvetica", style="B", size=14)
            pdf.cell(0, 10, self.title(topic), new_x="LMARGIN", new_y="NEXT")
            pdf.set_font("Helvetica", size=11)
            # Wrapped here rather than by multi_cell, which is slow on long paragraphs.
            for paragraph in self.words(topic, self.rng.randint(150, 380), ascii_only=True):
                for line in textwrap.wrap(paragraph, 90):
                    pdf.cell(0, 5, line, new_x="LMARGIN", new_y="NEXT")
                pdf.ln(2)
        return bytes(pdf.output())

    def png(self):
        width, height = self.rng.randint(4, 64), self.rng.randint(4, 64)
        raw = b"".join(b"\x00" + bytes(self.rng.randrange(256) for _ in range(width * 3)) for _ in range(height))

        def chunk(kind, data):
            return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

        return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))

    def zip_bytes(self, topic):
        buffer = io.BytesIO()
        with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as z:
            for i in range(self.rng.randint(1, 4)):
                info = zipfile.ZipInfo(f"inner-{i}.txt", date_time=(2024, 1, 1, 0, 0, 0))
                z.writestr(info, self.note(topic))
        return buffer.getvalue()

    def random_bytes(self, size):
        return bytes(self.rng.randrange(256) for _ in range(size))


def directories(rng, count):
    """A tree of plausible folder names, up to five levels deep."""
    top = ["projects", "personal", "work", "archive", "notes", "downloads", "research", "recipes", "trips"]
    sub = ["2021", "2022", "2023", "2024", "drafts", "old", "shared", "misc", "alpha", "beta", "q1", "q2",
           "q3", "q4", "exports", "reading", "ideas", "reports", "Photos and Scans", "long term"]
    dirs = [""]
    while len(dirs) < count:
        parent = rng.choice(dirs)
        if parent.count("/") >= 4:
            continue
        name = rng.choice(top if parent == "" else sub)
        path = f"{parent}/{name}" if parent else name
        if path not in dirs:
            dirs.append(path)
    return dirs


def build(out, files, seed):
    w = Writer(seed)
    rng = w.rng
    dirs = directories(rng, max(8, files // 30))
    for d in dirs:
        (out / d).mkdir(parents=True, exist_ok=True)
    counts = {kind: 0 for kind, _ in TEXT_KINDS}
    written = 0
    plan = []
    for kind, share in TEXT_KINDS:
        plan += [kind] * round(files * share)
    while len(plan) < files:
        plan.append("note")
    plan = plan[:files]
    rng.shuffle(plan)

    used = set()

    def place(name):
        d = rng.choice(dirs)
        base, dot, ext = name.rpartition(".")
        candidate, k = name, 1
        while f"{d}/{candidate}" in used:
            candidate = f"{base}-{k}{dot}{ext}" if dot else f"{name}-{k}"
            k += 1
        used.add(f"{d}/{candidate}")
        return out / d / candidate if d else out / candidate

    def write_text(name, text, newline="\n"):
        with open(place(name), "w", encoding="utf-8", newline=newline) as f:
            f.write(text)

    tricky_left = [
        ("empty.txt", b""), ("blank.md", b"   \n\t\n  \n"), ("nbsp.txt", "\u00a0\u2003\n".encode()),
        ("empty-2.json", b""), ("spaces.log", b" " * 300 + b"\n"),
    ]
    for i, kind in enumerate(plan):
        topic = w.topic()
        stem = f"{w.title(topic).lower().replace(' ', '-')}-{i:05d}"
        counts[kind] += 1
        if kind == "note":
            write_text(f"{stem}.txt", w.note(topic))
        elif kind == "markdown":
            write_text(f"{stem}.md", w.markdown(topic))
        elif kind == "long":
            write_text(f"{stem}.txt", w.long(topic))
        elif kind == "json":
            write_text(f"{stem}.json", w.json_doc(topic))
        elif kind == "csv":
            write_text(f"{stem}.csv", w.csv_doc(topic))
        elif kind == "html":
            write_text(f"{stem}.html", w.html(topic))
        elif kind == "xml":
            write_text(f"{stem}.xml", w.xml(topic))
        elif kind == "css":
            write_text(f"{stem}.css", w.css(topic))
        elif kind == "js":
            write_text(f"{stem}.js", w.js(topic))
        elif kind == "python":
            write_text(f"{stem}.py", w.python(topic))
        elif kind == "log":
            write_text(f"{stem}.log", w.log(topic))
        elif kind == "pdf":
            place(f"{stem}.pdf").write_bytes(w.pdf(topic))
        elif kind == "binary":
            choice = rng.randrange(6)
            if choice == 0:
                place(f"{stem}.png").write_bytes(w.png())
            elif choice == 1:
                place(f"{stem}.zip").write_bytes(w.zip_bytes(topic))
            elif choice == 2:
                place(f"{stem}.bin").write_bytes(w.random_bytes(rng.randint(16, 20000)))
            elif choice == 3:
                place(f"{stem}.txt.gz").write_bytes(zlib.compress(w.note(topic).encode()))
            elif choice == 4:
                place(f"{stem}.docx").write_bytes(w.zip_bytes(topic))
            else:
                place(rng.choice(["README", "Makefile", ".bashrc", ".profile", f"{stem}."])).write_bytes(
                    w.note(topic).encode())
        else:  # tricky: still indexable text, but not plain
            if tricky_left:
                name, data = tricky_left.pop()
                place(name).write_bytes(data)
                continue
            choice = rng.randrange(8)
            if choice == 0:
                write_text(f"{stem}.txt", w.markdown(topic), newline="\r\n")
            elif choice == 1:
                data = w.note(topic).encode()
                cut = rng.randrange(len(data))
                place(f"{stem}.txt").write_bytes(data[:cut] + b"\xff\xfe" + data[cut:])
            elif choice == 2:
                place(f"{stem}.md").write_bytes(b"\xef\xbb\xbf" + w.markdown(topic).encode())
            elif choice == 3:
                write_text(f"{stem.upper()}.TXT", w.note(topic))
            elif choice == 4:
                place(f"{stem}.PDF").write_bytes(w.pdf(topic))
            elif choice == 5:
                place(f"{stem}.pdf").write_bytes(w.note(topic).encode())  # not a PDF at all
            elif choice == 6:
                data = w.pdf(topic)
                place(f"{stem}.pdf").write_bytes(data[: len(data) // 2])  # cut short
            else:
                write_text(f"{stem}.md", "\n\n\n  " + w.paragraph(topic, 3) + "\n")
        written += 1

    # Links: one to a file (listed under its own name), one to a directory
    # (not followed, not listed).
    some_file = sorted(p for p in out.rglob("*.txt") if p.is_file())[0]
    (out / "link-to-note.txt").symlink_to(os.path.relpath(some_file, out))
    (out / "link-to-archive").symlink_to("archive" if (out / "archive").is_dir() else dirs[1])
    return counts


def write_queries(path, seed, count):
    """Writes `count` distinct search queries, one a line, drawn with their
    own seed so that the corpus's size does not change them."""
    w = Writer(seed + 1000)
    queries = []
    while len(queries) < count:
        q = w.query()
        if q not in queries:
            queries.append(q)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("\n".join(queries) + "\n", encoding="utf-8")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("dir", type=Path)
    parser.add_argument("--files", type=int, default=2000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--queries", type=Path, help="also write search queries, one a line, to this file")
    parser.add_argument("--query-count", type=int, default=60)
    args = parser.parse_args()

    if args.queries:
        write_queries(args.queries, args.seed, args.query_count)

    stamp = args.dir.parent / (args.dir.name + ".complete")
    generator = hashlib.sha256(Path(__file__).read_bytes() + TOPICS_FILE.read_bytes()).hexdigest()
    recipe = json.dumps({"files": args.files, "seed": args.seed, "generator": generator})
    if stamp.exists() and stamp.read_text() == recipe and args.dir.is_dir():
        print(args.dir)
        return
    if args.dir.exists():
        if not stamp.exists():
            sys.exit(f"corpus.py: {args.dir} exists and was not written by this script; not touching it")
        shutil.rmtree(args.dir)
        stamp.unlink()
    args.dir.mkdir(parents=True)
    counts = build(args.dir, args.files, args.seed)
    stamp.write_text(recipe)
    print(json.dumps({"corpus": str(args.dir), "files": sum(1 for p in args.dir.rglob("*") if not p.is_dir()),
                      "kinds": counts}), file=sys.stderr)
    print(args.dir)


if __name__ == "__main__":
    main()
