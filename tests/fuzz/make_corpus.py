#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into corpus/<target>/: small valid inputs, plus a
few of the awkward ones each target's readers must refuse, so that fuzzing starts from the
formats' real shapes. The inputs follow the layouts that the targets' sources describe.

Run it by hand when a layout changes; the build never runs it:

    python3 tests/fuzz/make_corpus.py

The output is deterministic, so an unchanged script rewrites identical files.
"""

import io
import json
import pathlib
import shutil
import struct
import warnings
import zipfile

HERE = pathlib.Path(__file__).resolve().parent
CORPUS = HERE / "corpus"
FIXED_DATE_TIME = (2020, 1, 1, 0, 0, 0)


def write_corpus(target, seeds):
    folder = CORPUS / target
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    for name, data in seeds.items():
        (folder / name).write_bytes(data)


# --- data archives -------------------------------------------------------------------------


def dat_archive(entries, first_offset=None, count=None, unused=b"\xa5\xa5\xa5\xa5", align=True):
    """entries: (raw name, data) pairs laid out after the table, each aligned to 512 if asked."""
    table_end = 16 + 64 * len(entries)
    offset = table_end if first_offset is None else first_offset
    records = b""
    placed = []
    for name, data in entries:
        records += name.ljust(48, b"\0")[:48] + struct.pack("<qq", len(data), offset)
        placed.append((offset, data))
        offset += len(data)
        if align and offset % 512:
            offset += 512 - offset % 512
    stored_count = len(entries) if count is None else count
    out = bytearray(b"PS_FS_V1" + struct.pack("<i", stored_count) + unused + records)
    for at, data in placed:
        if len(out) < at:
            out += b"\0" * (at - len(out))
        out[at:at + len(data)] = data
    return bytes(out)


def rebuild_input(source, replacements=(), in_place=False, portable=False):
    """replacements: (name, data, as_folder) triples."""
    flags = len(replacements) | (0x80 if in_place else 0) | (0x40 if portable else 0)
    out = bytes([flags])
    for name, data, as_folder in replacements:
        out += bytes([1 if as_folder else 0, len(name)]) + name + struct.pack("<H", len(data))
        out += data
    return out + source


def rebuild_seeds():
    three = [(b"a.txt", b"A" * 10), (b"b.bin", bytes(range(256)) * 3), (b"dir/c.txt", b"C" * 5)]
    return {
        "three_entries_two_replaced": rebuild_input(
            dat_archive(three), [(b"a.txt", b"new A", False), (b"dir/c.txt", b"c" * 700, False)]),
        "unaligned_source": rebuild_input(dat_archive(three, first_offset=300, align=False)),
        "no_entries": rebuild_input(dat_archive([], count=0)),
        "negative_count": rebuild_input(dat_archive([], count=-3)),
        "high_byte_name": rebuild_input(
            dat_archive([(b"n\xe4me.txt", b"old")]), [(b"nme.txt", b"new", False)]),
        "zero_length_replacement": rebuild_input(
            dat_archive([(b"a", b"x" * 600), (b"b", b"y")], first_offset=512), [(b"a", b"", False)]),
        "folder_named_like_an_entry": rebuild_input(
            dat_archive([(b"a", b"1"), (b"sub", b"2")]), [(b"sub", b"", True)]),
        "in_place": rebuild_input(dat_archive(three), [(b"b.bin", b"B", False)], in_place=True),
        "portable_copies": rebuild_input(dat_archive(three), portable=True),
        "length_beyond_end": rebuild_input(
            dat_archive([(b"a", b"1")])[:-1], [(b"zzz", b"unused", False)]),
        "climbing_name": rebuild_input(dat_archive([(b"../bait", b"mine"), (b"/abs", b"x")])),
        "short_header": rebuild_input(b"PS_FS_V1\x01\x00"),
        "wrong_signature": rebuild_input(b"PS_FS_V2" + b"\0" * 8),
    }


# --- keyed stream --------------------------------------------------------------------------


def keyed_input(key, chunk_base, chunk_shift, repeats, data):
    return (struct.pack("<H", len(key) - 1) + key + struct.pack("<H", chunk_base - 1)
            + bytes([chunk_shift, repeats - 1]) + data)


def keyed_seeds():
    return {
        "short_key_small_chunks": keyed_input(b"k3y", 2, 0, 1, b"\0\0\0\0"),
        "utf8_password": keyed_input("密码 key".encode(), 4096, 0, 4, bytes(range(256))),
        "key_longer_than_data": keyed_input(bytes(range(200)), 7, 0, 1, b"short"),
        "large_chunks": keyed_input(b"x", 65535, 5, 128, b"0123456789abcdef" * 32),
        "empty_data": keyed_input(b"key", 10, 0, 1, b""),
    }


# --- configuration -------------------------------------------------------------------------


def config_seeds():
    full = {
        "patch_title": "补丁应用工具",
        "patch_filename": "patch.dat",
        "default_source_dir": "../sour",
        "default_target_dir": "../chinese",
        "checksums": {"data.dat": "d41d8cd98f00b204e9800998ecf8427e"},
        "output_structure": {
            "data.dat": "",
            "readme.txt": "docs",
            "pak/extra.dat": {"dir": "pak"},
            "other.dat": {"dir": "sub/dir", "type": "rebuild"},
            "odd.bin": {"type": "move"},
        },
    }
    dumped = json.dumps(full, ensure_ascii=False).encode()
    return {
        "full": dumped,
        "ascii_escapes": json.dumps(full, ensure_ascii=True).encode(),
        "byte_order_mark": b"\xef\xbb\xbf" + dumped,
        "not_an_object": b'["output_structure", {"a": ""}]',
        "invalid_json": b'{"output_structure": {"a.dat": ""',
        "repeated_keys": b'{"output_structure": {"a.txt": "x", "b.dat": "", "a.txt": "y"}}',
        "climbing_plan": json.dumps({"output_structure": {
            "../up.txt": "", "a.txt": "../../x", "b.txt": {"dir": "/abs"},
            "c.txt": {"dir": "C:\\\\x"}, "d.dat": "sub\\\\..\\\\.."}}).encode(),
        "odd_values": b'{"output_structure": {"a": 1, "b": null, "c": {"dir": [1]},'
                      b' "d": {"type": 2}, "": "x"}, "patch_title": 5}',
    }


# --- ZIP archives --------------------------------------------------------------------------


def zip_bytes(members, compression=zipfile.ZIP_DEFLATED, force_zip64=False):
    """members: (name, data, kind) triples; kind is 'file', 'folder' or 'symlink'."""
    buffer = io.BytesIO()
    # duplicate names are the point of some seeds
    warnings.filterwarnings("ignore", "Duplicate name")
    with zipfile.ZipFile(buffer, "w", compression=compression) as archive:
        for name, data, kind in members:
            info = zipfile.ZipInfo(name, FIXED_DATE_TIME)
            info.compress_type = compression
            if kind == "folder":
                info.external_attr = (0o40755 << 16) | 0x10
            elif kind == "symlink":
                info.create_system = 3
                info.external_attr = 0o120777 << 16
            else:
                info.external_attr = 0o100644 << 16
            with archive.open(info, "w", force_zip64=force_zip64) as out:
                out.write(data)
    return buffer.getvalue()


def extraction_seeds():
    text = b"member contents\n" * 8
    plain = [("top.txt", text, "file"), ("folder/", b"", "folder"),
             ("folder/inner.txt", b"inner", "file"), ("empty.txt", b"", "file")]
    return {
        "stored": zip_bytes(plain, zipfile.ZIP_STORED),
        "deflate": zip_bytes(plain),
        "bzip2": zip_bytes(plain, zipfile.ZIP_BZIP2),
        "lzma": zip_bytes(plain, zipfile.ZIP_LZMA),
        "zip64": zip_bytes(plain, zipfile.ZIP_STORED, force_zip64=True),
        "climbing_names": zip_bytes([
            ("../parent.txt", b"p", "file"), ("/root.txt", b"r", "file"),
            ("C:/drive.txt", b"d", "file"), ("a/../../b.txt", b"b", "file"),
            ("..\\win\\..\\..\\w.txt", b"w", "file"), ("./dot/./x.txt", b"x", "file")],
            zipfile.ZIP_STORED),
        "links": zip_bytes([
            ("link", b"../../../../../../../../../../../../..", "symlink"),
            ("link/through.txt", b"t", "file"), ("abs", b"/tmp", "symlink"),
            ("abs/x.txt", b"x", "file")], zipfile.ZIP_STORED),
        "duplicates": zip_bytes([
            ("same.txt", b"first and longer", "file"), ("same.txt", b"second", "file"),
            ("clash", b"file first", "file"), ("clash/inner.txt", b"then a folder", "file"),
            ("clash", b"file again", "file")], zipfile.ZIP_STORED),
        "utf8_names": zip_bytes([
            ("中文/名字.txt", b"utf-8", "file"), ("ascii.txt", b"a", "file")]),
        "empty_archive": zip_bytes([]),
    }


def main():
    write_corpus("rebuild_dat", rebuild_seeds())
    write_corpus("keyed_stream", keyed_seeds())
    write_corpus("config_plan", config_seeds())
    write_corpus("patch_extraction", extraction_seeds())


if __name__ == "__main__":
    main()
