"""What the Python test scripts share: their failure, devsim's first line, the ink of a screenshot's
text. A script takes it in with

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "RELATIVE/tests/support"))
    import kestrix_test
"""

import subprocess
from collections import Counter


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


LISTENING = "devsim: listening on "


def devsim_port(line):
    """The port that devsim's first line ("devsim: listening on PORT") names, or None when the line
    is not that (devsim did not start)."""
    if not line.startswith(LISTENING):
        return None
    rest = line[len(LISTENING):].split()
    return rest[0] if rest else None


def screen_pixels(path, rect, inset=0):
    """The RGB pixels of a screen rectangle (left, top, right, bottom) of a screenshot."""
    left, top, right, bottom = rect[0] + inset, rect[1] + inset, rect[2] - inset, rect[3] - inset
    # ImageMagick crops an empty rectangle as the whole picture, which would always have ink.
    check(right > left and bottom > top, "empty rectangle %r" % (rect,))
    raw = subprocess.run(["convert", path, "-crop", "%dx%d+%d+%d" % (right - left, bottom - top, left, top),
                          "+repage", "rgb:-"], check=True, capture_output=True).stdout
    return [raw[i:i + 3] for i in range(0, len(raw), 3)]


def ink(pixels):
    """How many pixels differ from the most common one, the background."""
    background = Counter(pixels).most_common(1)[0][0]
    return sum(1 for p in pixels if p != background)


def check_ink(pixels, text, what, per_character):
    """Fails unless the pixels hold at least per_character pixels of ink for each character of the
    text (spaces drawn as nothing): a text of which some characters are not drawn. Returns the ink."""
    drawn = len("".join(text.split()))
    got = ink(pixels)
    check(got >= per_character * drawn,
          "%s: %d pixels of ink for %d characters, so some are not drawn" % (what, got, drawn))
    return got
