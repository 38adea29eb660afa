#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz harnesses into corpus/NAME/ (small,
hand-made files: a few valid ones of every kind a reader takes and a few that
it must refuse). Run it again after changing it; the files are kept in the
repository. The TIFF seeds with compression and tiles need tiffcp
(libtiff-tools)."""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def put(name, file_name, data):
    folder = os.path.join(HERE, "corpus", name)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("latin-1")
    with open(os.path.join(folder, file_name), "wb") as out:
        out.write(data)


# ---- BMP -------------------------------------------------------------------

def bmp(width, height, bits, pixels, top_down=False, header=40, palette_size=None):
    """pixels: rows top first; each row a bytes object of the pixel bytes."""
    row_bytes = (width * bits + 31) // 32 * 4
    rows = list(pixels) if top_down else list(reversed(pixels))
    data = b"".join(r + b"\0" * (row_bytes - len(r)) for r in rows)
    if bits <= 8:
        count = palette_size if palette_size is not None else 1 << bits
        entry = 3 if header == 12 else 4
        palette = b"".join(bytes([i, i, i] + ([0] if entry == 4 else [])) for i in range(count))
    else:
        palette = b""
    if header == 12:
        info = struct.pack("<IHHHH", 12, width, height, 1, bits)
    else:
        info = struct.pack("<IiiHHIIiiII", header, width, -height if top_down else height, 1, bits,
                           0, len(data), 2835, 2835, palette_size or 0, 0)
        info += b"\0" * (header - 40)
    offset = 14 + len(info) + len(palette)
    file_header = struct.pack("<2sIHHI", b"BM", offset + len(data), 0, 0, offset)
    return file_header + info + palette + data


def make_bmp():
    grey8 = bmp(3, 2, 8, [bytes([0, 128, 255]), bytes([10, 20, 30])])
    grey8_b = bmp(3, 2, 8, [bytes([1, 2, 3]), bytes([4, 5, 6])])
    bgr24 = bmp(2, 2, 24, [bytes([1, 2, 3, 4, 5, 6]), bytes([7, 8, 9, 10, 11, 12])], top_down=True)
    put("bmp", "grey8_bottom_up.bmp", grey8)
    put("bmp", "bgr24_top_down.bmp", bgr24)
    put("bmp", "core_header.bmp", bmp(2, 1, 8, [bytes([9, 99])], header=12))
    put("bmp", "v5_header_small_palette.bmp", bmp(4, 1, 8, [bytes([0, 1, 2, 3])], header=124, palette_size=4))
    put("bmp", "four_bits_refused.bmp", bmp(4, 2, 4, [bytes([0x12, 0x34]), bytes([0x56, 0x78])]))
    put("bmp", "truncated.bmp", grey8[:-3])
    put("bmp", "not_a_bmp.bmp", "BX this is text\n")
    # Several files for the folder loader: one of another size, one refused.
    put("bmp", "folder_three.txt", grey8 + b"\n--\n" + grey8_b + b"\n--\n" + bgr24)
    put("bmp", "folder_two_same.txt", grey8 + b"\n--\n" + grey8_b)


# ---- INI, setup and config.ini ---------------------------------------------

def make_ini():
    setup = ("; a hand-edited file\r\n[PATH]\r\npath = scans\\run 1   \r\nmask=*.bmp\r\n\r\n"
             "[VOLUME]\r\nvol_size=200\r\n# comment\r\n[FILTER]\r\nfilter_u_pwr=1,500\r\n")
    put("ini", "crlf_replace.ini", setup + "\0VOLUME\0vol_size\0" + "128")
    put("ini", "new_key_new_section.ini", "[A]\nx = 1\n\n[B]\ny=2" + "\0C\0z\0" + "7")
    put("ini", "bom_and_duplicates.ini",
        "\xef\xbb\xbf[S]\nk=first\n[s]\nK=second\n[S]\nother=3\n" + "\0S\0k\0" + "new value")
    put("ini", "lone_cr_value.ini", "[S]\nk=a\rb\nend=1\n" + "\0S\0k\0" + "c\rd\r")
    put("ini", "line_breaks_in_value.ini", "[S]\r\nk=v\r\n" + "\0S\0k\0" + "a\r\nb\n[X]")
    put("ini", "blank_key_refused.ini", "[S]\nk=v\n" + "\0S\0 \t\0" + "v")


SETUP_ALL = """[PATH]
path=images
mask=*.bmp
[VOLUME]
vol_size=128
vol_mode=1
[PREFILTER]
prefilter_treshold=10
prefilter_saturation=240
prefilter_window_mode=3
prefilter_window_ramp=8
[FILTER]
filter_u_pwr=1.250
filter_u_freq=0.800
filter_u_enabled=1
filter_v_pwr=0.500
filter_v_freq=1.000
filter_v_enabled=0
filter_norm_level=2048
filter_norm_individual=1
[SETUP]
angle_initial=-12.50
angle_step=0.90
angle_max=360
angle_w_dev=0.25
proj_shift_u=0.010
proj_shift_v=-0.020
proj_source_screen_dist=900.000
proj_screen_dist=150.000
proj_screen_size_u=50.000
proj_voxel_side=12.500
[SLICEVIEWER]
gamma=1.50
treshold=12
[RAYCASTER]
prefilt_treshold=5
prefilt_cutoff=200
clipper_x_min=10.0
clipper_x_max=90.0
clipper_y_min=0.0
clipper_y_max=100.0
clipper_z_min=20.5
clipper_z_max=80.0
camera_x_ang=30.00
camera_y_ang=-45.00
camera_z_ang=0.00
camera_scale=0.35
camera_x_pos=0.00
camera_z_pos=0.00
mode=1
mode_value=128
mode_depth=40
postfilt_gamma=1.20
postfilt_saturation=200
postfilt_saturation_fixed=1
postfilt_mode=0
"""


def make_setup():
    put("setup", "every_key.ini", SETUP_ALL)
    put("setup", "every_key_crlf_comma.ini", SETUP_ALL.replace(".", ",").replace("\n", "\r\n"))
    put("setup", "empty.ini", "")
    put("setup", "out_of_range.ini",
        "[VOLUME]\nvol_size=500\nvol_mode=7\n[PREFILTER]\nprefilter_treshold=254\nprefilter_saturation=10\n"
        "[FILTER]\nfilter_u_pwr=0\nfilter_v_freq=9\nfilter_u_enabled=5\nfilter_norm_level=20000\n"
        "[SETUP]\nangle_initial=1e400\nangle_max=-1e400\nproj_source_screen_dist=1e-400\nproj_shift_u=0.7\n"
        "[SLICEVIEWER]\ngamma=9\ntreshold=255\n"
        "[RAYCASTER]\nmode_depth=1000\npostfilt_saturation=1\ncamera_scale=0.01\nmode=3\n")
    put("setup", "garbage_values.ini",
        "[VOLUME]\nvol_size=abc\nvol_mode=\n[FILTER]\nfilter_u_pwr=1.2.3\nfilter_u_freq=\n"
        "filter_norm_level=12x\n[SETUP]\nproj_screen_dist=twenty\nangle_step=nan\nangle_w_dev=0x10\n"
        "[RAYCASTER]\ncamera_x_pos=-inf\nmode_value=99999999999\n")


def make_config():
    put("config", "relative_paths.txt",
        "[PATH]\nlast_path=setups\\scan.ini\nhelp_path=help.html\nexport_path=/data/export\n"
        "export_raycast_path=render\n--\n*.bmp\n--\np1.bmp\nP2.BMP\nnotes.txt\n.hidden.bmp\nsub.bmp")
    put("config", "absolute_crlf.txt",
        "[PATH]\r\nlast_path=/home/user/scan.ini\r\nexport_path=C:\\export\r\n"
        "\n--\nproj_??.bmp\n--\nproj_01.bmp\nproj_1.bmp\nproj_001.bmp\nPROJ_AB.BMP")
    put("config", "short_and_empty.txt", "[PATH]\nlast_path=x\nexport_path=\n--\n*\n--\na\nb\n.c")
    put("config", "no_path_section.txt", "[OTHER]\nlast_path=a.ini\n--\n*a*b*?\n--\naab\nab\naXbY\nb")


# ---- TIFF and volume files --------------------------------------------------

def tiff(pages, big_endian=False, description=None):
    """pages: list of (width, height, bits, sample_format, data)."""
    e = ">" if big_endian else "<"
    out = bytearray((b"MM" if big_endian else b"II") + struct.pack(e + "HI", 42, 0))
    ifd_offsets = []
    for index, (width, height, bits, sample_format, data) in enumerate(pages):
        data_offset = len(out)
        out += data
        if len(out) % 2:
            out += b"\0"
        extra = b""
        desc_offset = 0
        if description is not None and index == 0:
            desc_offset = len(out)
            extra = description.encode() + b"\0"
            out += extra
            if len(out) % 2:
                out += b"\0"
        entries = [(256, 4, 1, width), (257, 4, 1, height), (258, 3, 1, bits), (259, 3, 1, 1),
                   (262, 3, 1, 1)]
        if extra:
            entries.append((270, 2, len(extra), desc_offset))
        entries += [(273, 4, 1, data_offset), (277, 3, 1, 1), (278, 4, 1, height),
                    (279, 4, 1, len(data)), (284, 3, 1, 1), (339, 3, 1, sample_format)]
        ifd_offsets.append(len(out))
        out += struct.pack(e + "H", len(entries))
        for tag, kind, count, value in entries:
            if kind == 3 and count == 1:
                out += struct.pack(e + "HHIHH", tag, kind, count, value, 0)
            else:
                out += struct.pack(e + "HHII", tag, kind, count, value)
        out += struct.pack(e + "I", 0)  # next IFD, patched below
    struct.pack_into(e + "I", out, 4, ifd_offsets[0])
    for i in range(len(ifd_offsets) - 1):
        count = struct.unpack_from(e + "H", out, ifd_offsets[i])[0]
        struct.pack_into(e + "I", out, ifd_offsets[i] + 2 + 12 * count, ifd_offsets[i + 1])
    return bytes(out)


def make_tiff():
    u8 = tiff([(3, 2, 8, 1, bytes([0, 50, 100, 150, 200, 250]))])
    u16 = tiff([(2, 2, 16, 1, struct.pack("<4H", 0, 1000, 40000, 65535))])
    u16_be = tiff([(2, 2, 16, 1, struct.pack(">4H", 1, 2, 3, 4))], big_endian=True)
    f32 = tiff([(2, 1, 32, 3, struct.pack("<2f", -1.5, 1e30))])
    put("tiff", "grey8.tif", u8)
    put("tiff", "grey16.tif", u16)
    put("tiff", "grey16_big_endian.tif", u16_be)
    put("tiff", "float32.tif", f32)
    put("tiff", "rgb_refused.tif", tiff([(1, 1, 8, 1, b"\1")]).replace(
        struct.pack("<HHIHH", 277, 3, 1, 1, 0), struct.pack("<HHIHH", 277, 3, 1, 3, 0)))
    put("tiff", "truncated.tif", u16[:12])
    if shutil.which("tiffcp"):
        with tempfile.TemporaryDirectory() as tmp:
            source = os.path.join(tmp, "in.tif")
            with open(source, "wb") as f:
                f.write(tiff([(20, 20, 16, 1, bytes(range(200)) * 4)]))
            for name, options in [("lzw_predictor.tif", ["-c", "lzw:2"]), ("deflate.tif", ["-c", "zip"]),
                                  ("tiled.tif", ["-t", "-w", "16", "-l", "16"]), ("bigtiff.tif", ["-8"])]:
                target = os.path.join(tmp, name)
                subprocess.run(["tiffcp"] + options + [source, target], check=True)
                with open(target, "rb") as f:
                    put("tiff", name, f.read())
    else:
        print("tiffcp not found: the compressed and tiled TIFF seeds are left out", file=sys.stderr)


def make_volume():
    values = struct.pack("<8i", 0, 1, -2, 3, 100000, -5, 6, 7)
    put("volume", "cube.nrrd",
        "NRRD0004\n# a comment\ntype: int32\ndimension: 3\nspace: left-posterior-superior\n"
        "sizes: 2 2 2\nspace directions: (0.5,0,0) (0,0.5,0) (0,0,2)\nkind: domain domain domain\n"
        "endian: little\nencoding: raw\nspace origin: (1,2,-3)\n\n".encode() + values)
    put("volume", "spacings.nrrd",
        "NRRD0001\r\ntype: unsigned short\r\ndimension: 3\r\nsizes: 2 1 2\r\nspacings: 1 2 3\r\n"
        "encoding: raw\r\nendian: little\r\n\r\n".encode() + struct.pack("<4H", 1, 2, 3, 4))
    put("volume", "float.mha",
        "ObjectType = Image\nNDims = 3\nBinaryData = True\nBinaryDataByteOrderMSB = False\n"
        "ElementSpacing = 1 1 0.5\nOffset = 0 0 0\nDimSize = 2 1 2\nElementType = MET_FLOAT\n"
        "ElementDataFile = LOCAL\n".encode() + struct.pack("<4f", 0.5, -1, 2.25, 1e-3))
    put("volume", "gzip_refused.nrrd", "NRRD0004\ntype: float\ndimension: 3\nsizes: 1 1 1\nencoding: gzip\n\n")
    put("volume", "raw_int32_cube.raw", values)
    put("volume", "raw_uint16_cube.raw", struct.pack("<8H", *range(8)))
    put("volume", "pages.tif",
        tiff([(2, 1, 16, 1, struct.pack("<2H", 1, 2)), (2, 1, 16, 1, struct.pack("<2H", 3, 4))],
             description="Varnock volume\nspacing=1 1 2\norigin=0 0 0"))
    put("volume", "pages_of_two_sizes.tif",
        tiff([(2, 1, 8, 1, b"\1\2"), (1, 1, 8, 1, b"\3")]))


# ---- odd floats --------------------------------------------------------------

def make_float():
    inf, nan = float("inf"), float("nan")
    def floats(*values):
        return b"\0" + struct.pack("<%df" % len(values), *values)
    put("float", "plain.bin", floats(0.0, 1.0, 2.0, 3.0, 4.0, 5.0))
    put("float", "infinities.bin", floats(1.0, inf, -inf, nan, 2.0, 3.0))
    put("float", "extremes.bin", floats(-3.4e38, 3.4e38, 1e-45, -1e-45, 3e38, 0.0))
    # flat, dark, image: dead pixels, clamped ratios, infinite samples
    put("float", "correction.bin",
        floats(100.0, 5.0, inf, 100.0, 3e38, 10.0, 5.0, 1e-38,
               50.0, -1.0, inf, nan, 0.0, 3e38, nan, -inf))


def main():
    for name in ["bmp", "ini", "setup", "config", "tiff", "volume", "float"]:
        shutil.rmtree(os.path.join(HERE, "corpus", name), ignore_errors=True)
        crashes = os.path.join(HERE, "crashes", name)
        os.makedirs(crashes, exist_ok=True)
        open(os.path.join(crashes, ".gitkeep"), "a").close()
    make_bmp()
    make_ini()
    make_setup()
    make_config()
    make_tiff()
    make_volume()
    make_float()


if __name__ == "__main__":
    main()
