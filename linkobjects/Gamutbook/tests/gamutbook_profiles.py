"""What Pillow reads of ICC profiles, in the Gamutbook class's terms.
  make DIR              writes profiles made with ImageCms into DIR (srgb, lab, xyz)
  headers FILE...       one line per file: description|class|colour space|connection space
  walk CS CL DIR...     the profile files a listing of those folders gives, as paths
                        relative to their folder, in the listing's order"""
import os
import sys

from PIL import ImageCms

CLASSES = {"mntr": 1, "scnr": 3, "prtr": 4, "link": 5, "abst": 6, "spac": 7, "nmcl": 8}
SPACES = {"RGB ": 1, "CMYK": 2, "GRAY": 3, "Lab ": 6, "XYZ ": 7, "HLS ": 8, "HSV ": 9}


def class_value(code):
    return (1 << code) | 1 if code else 0


def space_value(code):
    return 1 << code if code else 0


def header(path):
    p = ImageCms.getOpenProfile(path).profile
    return (p.profile_description, CLASSES.get(p.device_class, 0), SPACES.get(p.xcolor_space, 0),
            SPACES.get(p.connection_space, 0))


def in_mask(mask, code):
    return mask == 0 or (0 < code < 32 and (mask >> code) & 1)


def walk(folder, relative=""):
    for name in sorted(os.listdir(os.path.join(folder, relative)), key=lambda n: n.encode()):
        path = os.path.join(folder, relative, name)
        if os.path.isdir(path) and not os.path.islink(path):
            yield from walk(folder, relative + name + "/")
        elif os.path.isfile(path) and os.path.splitext(name)[1].lower() in (".icc", ".icm"):
            yield relative + name, path


def main():
    command = sys.argv[1]
    if command == "make":
        folder = sys.argv[2]
        for name, kind in (("srgb.icc", "sRGB"), ("sub/lab.icc", "LAB"), ("sub/xyz.ICM", "XYZ")):
            os.makedirs(os.path.dirname(os.path.join(folder, name)), exist_ok=True)
            with open(os.path.join(folder, name), "wb") as f:
                f.write(ImageCms.ImageCmsProfile(ImageCms.createProfile(kind)).tobytes())
    elif command == "headers":
        for path in sys.argv[2:]:
            desc, cl, cs, pcs = header(path)
            print("%s|%d|%d|%d" % (desc, class_value(cl), space_value(cs), space_value(pcs)))
    elif command == "walk":
        cs, cl = int(sys.argv[2]), int(sys.argv[3])
        for folder in sys.argv[4:]:
            for relative, path in walk(folder):
                try:
                    _, c, s, _ = header(path)
                except (OSError, ImageCms.PyCMSError):
                    continue
                if in_mask(cs, s) and in_mask(cl, c):
                    print(relative)


if __name__ == "__main__":
    main()
