#!/usr/bin/env python3
"""Deterministic data set for the local-backup comparison (bench/local_compare.sh).

    make_dataset.py generate DIR [--scale S] [--seed N]   build the tree (DIR must not exist)
    make_dataset.py change DIR [--seed N]                 edit ~1 % of the files, add and delete a few
    make_dataset.py digest DIR                            one sorted line per folder and file (type, path,
                                                          size, whole-second mtime, SHA-256) for comparisons
    make_dataset.py stats DIR                             counts and bytes, one "key value" per line

At scale 1 the tree holds about 2 GiB: ~20,000 small files (64 B to 128 KiB) in nested folders, ~200 medium
files (512 KiB to 8 MiB), three large ones (448, 320 and 256 MiB), empty files and empty folders. About half of
the bytes are compressible text, the rest random or mixed. The scale multiplies the small and medium counts and
the large sizes. Everything comes from one seeded generator and fixed modification times, so two runs with the
same seed and scale give identical trees. Only the standard library is used.
"""

import argparse
import hashlib
import math
import os
import random
import sys

MIB = 1024 * 1024
BLOCK = 4 * MIB
BASE_TIME = 1704067200      # 2024-01-01T00:00:00Z: the generated files' times
CHANGE_TIME = 1735689600    # 2025-01-01T00:00:00Z: the times of files touched by the change step

TOP_FOLDERS = ["Documents", "Projects", "Photos", "Music", "Archive", "Mail", "Source code", "Spreadsheets"]
TEXT_EXTENSIONS = [".txt", ".md", ".csv", ".log", ".json", ".cpp", ".html"]
BINARY_EXTENSIONS = [".jpg", ".png", ".zip", ".bin", ".pdf", ".mp3"]
# Names with blanks and non-ASCII letters, all of them valid on Windows too.
ODD_NAMES = ["Résumé", "Übersicht", "naïve café", "Ålesund trip", "notes 2024", "Straße"]
# The large files: relative path, kind of content, size in MiB at scale 1.
LARGE = [("Archive/disk image.bin", "random", 448), ("Projects/server.log", "text", 320),
         ("Documents/ledger.dat", "mixed", 256)]


def _words(rng, count):
    letters = "abcdefghijklmnopqrstuvwxyz"
    return ["".join(rng.choice(letters) for _ in range(rng.randint(2, 11))) for _ in range(count)]


class Text:
    """Compressible text: lines drawn from a fixed pool, so it compresses well but never repeats in bulk."""

    def __init__(self, rng):
        words = _words(rng, 3000)
        self.rng = rng
        self.pool = []
        for i in range(8192):
            line = " ".join(rng.choice(words) for _ in range(rng.randint(4, 16)))
            self.pool.append(("%05d %s\n" % (i, line)).encode())
        self.average = sum(len(line) for line in self.pool) / len(self.pool)

    def make(self, size):
        parts = []
        length = 0
        while length < size:
            chunk = b"".join(self.rng.choices(self.pool, k=int((size - length) / self.average) + 1))
            parts.append(chunk)
            length += len(chunk)
        return b"".join(parts)[:size]


def _content(rng, text, kind, size):
    if kind == "text":
        return text.make(size)
    if kind == "random":
        return rng.randbytes(size)
    # Mixed, like a database or an office file: text, random bytes and runs of zeros in turn.
    out = bytearray()
    while len(out) < size:
        piece = min(size - len(out), rng.randint(4096, 256 * 1024))
        choice = rng.random()
        if choice < 0.45:
            out += text.make(piece)
        elif choice < 0.85:
            out += rng.randbytes(piece)
        else:
            out += bytes(piece)
    return bytes(out)


def _write_large(path, rng, text, kind, size):
    with open(path, "wb") as handle:
        written = 0
        while written < size:
            piece = min(BLOCK, size - written)
            handle.write(_content(rng, text, kind, piece))
            written += piece


def _log_uniform(rng, low, high):
    return int(math.exp(rng.uniform(math.log(low), math.log(high))))


def _extension(rng, kind):
    return rng.choice(TEXT_EXTENSIONS if kind == "text" else BINARY_EXTENSIONS)


def _set_time(path, when):
    os.utime(path, (when, when), follow_symlinks=False)


def generate(root, scale, seed):
    if os.path.lexists(root):
        sys.exit("make_dataset: %s already exists; remove it first" % root)
    rng = random.Random(seed)
    text = Text(rng)
    small_count = max(40, round(20000 * scale))
    medium_count = max(2, round(200 * scale))
    os.makedirs(root)

    folders = []
    for name in TOP_FOLDERS:
        folders.append((name, 1))
    words = _words(rng, 400)
    for i in range(max(8, small_count // 20)):
        parent, depth = rng.choice([f for f in folders if f[1] < 5])
        if i % 40 == 7:
            name = "%s %d" % (ODD_NAMES[(i // 40) % len(ODD_NAMES)], i)
        else:
            name = "%s-%04d" % (rng.choice(words), i)
        folders.append((parent + "/" + name, depth + 1))
    for folder, _ in folders:
        os.makedirs(os.path.join(root, folder), exist_ok=True)

    for i in range(small_count):
        folder = rng.choice(folders)[0]
        kind = "text" if rng.random() < 0.6 else "random"
        if i % 200 == 13:
            size = 0
        else:
            size = _log_uniform(rng, 64, 128 * 1024)
        stem = ODD_NAMES[i % len(ODD_NAMES)] + " %d" % i if i % 97 == 5 else "%s_%05d" % (rng.choice(words), i)
        path = os.path.join(root, folder, stem + _extension(rng, kind))
        with open(path, "wb") as handle:
            handle.write(_content(rng, text, kind, size))
        _set_time(path, BASE_TIME + rng.randrange(365 * 86400))

    for i in range(medium_count):
        folder = rng.choice(folders[: len(TOP_FOLDERS) * 4])[0]
        kind = ("text", "random", "mixed")[i % 3]
        path = os.path.join(root, folder, "medium_%03d%s" % (i, _extension(rng, kind)))
        _write_large(path, rng, text, kind, _log_uniform(rng, 512 * 1024, 8 * MIB))
        _set_time(path, BASE_TIME + rng.randrange(365 * 86400))

    for relative, kind, mib in LARGE:
        path = os.path.join(root, relative)
        _write_large(path, rng, text, kind, max(MIB, int(mib * MIB * scale)))
        _set_time(path, BASE_TIME + rng.randrange(365 * 86400))

    for i in range(max(3, small_count // 1000)):
        os.makedirs(os.path.join(root, rng.choice(folders)[0], "empty-%02d" % i))
    os.makedirs(os.path.join(root, "Archive", "empty", "nested", "deeper"))
    _reset_folder_times(root, BASE_TIME)


def _reset_folder_times(root, when):
    for folder, _, _ in os.walk(root, topdown=False):
        _set_time(folder, when)


def _tree(root):
    """Sorted relative paths of the files and of the folders below root."""
    files, folders = [], []
    for folder, subfolders, names in os.walk(root):
        subfolders.sort()
        relative = os.path.relpath(folder, root)
        if relative != ".":
            folders.append(relative)
        for name in sorted(names):
            files.append(os.path.normpath(os.path.join(relative, name)))
    return sorted(files), sorted(folders)


def change(root, seed):
    """Edits ~1 % of the files in place (one large file among them), adds and deletes a few."""
    rng = random.Random(seed * 7919 + 1)
    text = Text(rng)
    files, folders = _tree(root)
    sizes = {path: os.path.getsize(os.path.join(root, path)) for path in files}
    non_empty = [path for path in files if sizes[path] > 0]
    large = sorted(os.path.normpath(relative) for relative, _, _ in LARGE if relative in sizes)
    others = [path for path in non_empty if path not in large]
    edited = rng.sample(others, max(1, round(len(files) * 0.01)))
    if large:
        edited.append(rng.choice(large))
    chosen = set(edited)
    untouched = [path for path in others if path not in chosen]
    deleted = rng.sample(untouched, max(3, len(edited) // 10))
    touched_folders = set()
    when = CHANGE_TIME

    for path in edited:
        full = os.path.join(root, path)
        size = sizes[path]
        with open(full, "r+b") as handle:
            # Small files get a short edit and grow a little; big ones get a block rewritten in place.
            length = min(size, 256 if size < MIB else 64 * 1024)
            handle.seek(rng.randrange(size - length + 1))
            handle.write(rng.randbytes(length))
            if size < MIB:
                handle.seek(0, os.SEEK_END)
                handle.write(text.make(rng.randint(16, 512)))
        when += 1
        _set_time(full, when)

    for path in deleted:
        os.remove(os.path.join(root, path))
        touched_folders.add(os.path.dirname(path))

    for i in range(max(3, len(edited) // 10)):
        folder = rng.choice(folders)
        kind = "text" if i % 2 == 0 else "random"
        path = os.path.join(folder, "added_%03d%s" % (i, _extension(rng, kind)))
        with open(os.path.join(root, path), "wb") as handle:
            handle.write(_content(rng, text, kind, _log_uniform(rng, 64, 128 * 1024)))
        when += 1
        _set_time(os.path.join(root, path), when)
        touched_folders.add(folder)
    medium = os.path.join(rng.choice(folders), "added_medium.bin")
    _write_large(os.path.join(root, medium), rng, text, "mixed", 2 * MIB)
    _set_time(os.path.join(root, medium), when + 1)
    touched_folders.add(os.path.dirname(medium))
    os.makedirs(os.path.join(root, "Documents", "added empty folder"))
    touched_folders.add("Documents")
    touched_folders.add("Documents/added empty folder")

    for folder in touched_folders:
        _set_time(os.path.join(root, folder), CHANGE_TIME)
    print("edited %d, deleted %d, added %d files, added 1 folder" % (len(edited), len(deleted),
                                                                     max(3, len(edited) // 10) + 1))


def _sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as handle:
        while True:
            block = handle.read(MIB)
            if not block:
                return digest.hexdigest()
            digest.update(block)


def digest(root):
    lines = []
    for folder, subfolders, names in os.walk(root):
        relative = os.path.relpath(folder, root)
        for name in subfolders:
            path = os.path.join(folder, name)
            kind = "link" if os.path.islink(path) else "dir"
            lines.append("%s %s" % (kind, os.path.normpath(os.path.join(relative, name))))
        for name in names:
            path = os.path.join(folder, name)
            shown = os.path.normpath(os.path.join(relative, name))
            if os.path.islink(path):
                lines.append("link %s -> %s" % (shown, os.readlink(path)))
            elif not os.path.isfile(path):
                lines.append("other %s" % shown)
            else:
                status = os.stat(path)
                lines.append("file %s %d %d %s" % (shown, status.st_size, int(status.st_mtime), _sha256(path)))
    out = sys.stdout.buffer
    for line in sorted(lines):
        out.write(line.encode("utf-8", "surrogateescape") + b"\n")


def stats(root):
    files, folders = _tree(root)
    sizes = [os.path.getsize(os.path.join(root, path)) for path in files]
    empty_folders = sum(1 for folder in folders if not os.listdir(os.path.join(root, folder)))
    print("files %d" % len(files))
    print("folders %d" % len(folders))
    print("empty_files %d" % sum(1 for size in sizes if size == 0))
    print("empty_folders %d" % empty_folders)
    print("bytes %d" % sum(sizes))
    print("largest %d" % (max(sizes) if sizes else 0))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("command", choices=["generate", "change", "digest", "stats"])
    parser.add_argument("root")
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--seed", type=int, default=20240101)
    args = parser.parse_args()
    if args.scale <= 0:
        parser.error("--scale must be above 0")
    if args.command == "generate":
        generate(args.root, args.scale, args.seed)
    elif args.command == "change":
        change(args.root, args.seed)
    elif args.command == "digest":
        digest(args.root)
    else:
        stats(args.root)


if __name__ == "__main__":
    main()
