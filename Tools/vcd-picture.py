#!/usr/bin/env python3
"""Draws signals of a brisel-sim VCD as an SVG waveform.

  Tools/vcd-picture.py FILE.vcd OUT.svg [--from NS] [--to NS] [--title TEXT]
                       [--text SIGNAL]... SIGNAL...

  brisel-sim --print-level 0x40 --vcd out.vcd reset warm
  Tools/vcd-picture.py out.vcd reset.svg uart_3f8_tx uart_3f8_data port_cf9 board_reset --text uart_3f8_data

One track per signal, by reference name: a 1-bit signal as a line between
low and high, a value written as its bits NAME[0] to NAME[N-1] (as
brisel-sim writes every wider value) as a bus with its values in hex where
they fit (as characters for a --text signal, such as a UART's _data), an
event as a marker. Times are nanoseconds of the file. The output depends
only on the file and the arguments, so the same scenario gives the same
picture.
"""
import argparse
import sys

WIDTH = 960       # drawing area, pixels
LABEL = 190       # signal names on the left
TRACK = 34        # height of one track
HIGH, LOW = 8, 26  # y of a high and a low level within a track


def read_vcd(path):
    """Returns {name: (width, kind, [(time, value-or-None)])}."""
    by_id, signals, time = {}, {}, 0
    words = open(path).read().split()
    i = 0
    while i < len(words):
        w = words[i]
        if w == "$var":
            kind, width, ident, name = words[i + 1:i + 5]
            by_id[ident] = name
            signals[name] = (int(width), kind, [])
            i = words.index("$end", i)
        elif w.startswith("$") and w not in ("$dumpvars", "$end"):
            i = words.index("$end", i)
        elif w.startswith("#"):
            time = int(w[1:])
        elif w[0] in "bB":
            i += 1
            bits = w[1:]
            signals[by_id[words[i]]][2].append((time, None if "x" in bits.lower() else int(bits, 2)))
        elif w[0] in "01xXzZ":
            signals[by_id[w[1:]]][2].append((time, int(w[0]) if w[0] in "01" else None))
        i += 1
    return join_bits(signals)


def join_bits(signals):
    """Adds NAME for every NAME[0]..NAME[N-1]: one value from the bits, None
    while a bit is unknown."""
    buses = {}
    for name in signals:
        if name.endswith("]") and "[" in name:
            base, index = name[:-1].rsplit("[", 1)
            if index.isdigit():
                buses.setdefault(base, {})[int(index)] = signals[name][2]
    for base, bits in buses.items():
        if base in signals or sorted(bits) != list(range(len(bits))):
            continue
        changes = sorted({t for c in bits.values() for t, _ in c})
        levels, joined = [None] * len(bits), []
        cursors = {i: 0 for i in bits}
        for t in changes:
            for i, c in bits.items():
                while cursors[i] < len(c) and c[cursors[i]][0] <= t:
                    levels[i] = c[cursors[i]][1]
                    cursors[i] += 1
            value = None if None in levels else sum(v << i for i, v in enumerate(levels))
            if not joined or joined[-1][1] != value:
                joined.append((t, value))
        signals[base] = (len(bits), "wire", joined)
    return signals


def level_at(changes, t):
    value = None
    for time, v in changes:
        if time > t:
            break
        value = v
    return value


def label(value, as_text):
    if value is None:
        return "" if as_text else "x"
    if as_text:
        char = chr(value)
        return {"\r": "\\r", "\n": "\\n", "<": "&lt;", ">": "&gt;", "&": "&amp;"}.get(
            char, char if 0x20 <= value < 0x7F else f"\\x{value:02X}")
    return f"0x{value:X}"


def draw(signals, names, start, end, title, text_signals=()):
    span = max(end - start, 1)
    x = lambda t: LABEL + (min(max(t, start), end) - start) * WIDTH / span
    height = TRACK * len(names) + 46
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{LABEL + WIDTH + 10}" height="{height}" '
           f'font-family="monospace" font-size="12">',
           f'<rect width="100%" height="100%" fill="#ffffff"/>',
           f'<text x="8" y="16" font-weight="bold">{title}</text>']
    for row, name in enumerate(names):
        if name not in signals:
            sys.exit(f"vcd-picture: no signal {name}")
        width, kind, changes = signals[name]
        top = 24 + row * TRACK
        out.append(f'<text x="8" y="{top + 21}">{name}</text>')
        out.append(f'<line x1="{LABEL}" y1="{top + TRACK}" x2="{LABEL + WIDTH}" y2="{top + TRACK}" stroke="#eeeeee"/>')
        inside = [(t, v) for t, v in changes if start < t <= end]
        if kind == "event":
            for t, _ in inside:
                out.append(f'<path d="M{x(t):.1f} {top + LOW} l0 {HIGH - LOW} l-4 6 m4 -6 l4 6" '
                           f'stroke="#c03030" fill="none"/>')
            continue
        points = [(start, level_at(changes, start))] + inside + [(end, None)]
        if width == 1:
            y = lambda v: {0: LOW, 1: HIGH}.get(v, (HIGH + LOW) / 2)
            prev = y(points[0][1])
            path = f"M{x(start):.1f} {prev}"
            for t, v in points[1:-1]:
                path += f"L{x(t):.1f} {prev}L{x(t):.1f} {y(v)}"
                prev = y(v)
            path += f"L{x(end):.1f} {prev}"
            out.append(f'<path transform="translate(0 {top})" d="{path}" stroke="#207020" fill="none"/>')
        else:
            as_text = name in text_signals
            for (t, v), (t_next, _) in zip(points, points[1:]):
                x0, x1 = x(t), x(t_next)
                if as_text and v is None:
                    out.append(f'<line x1="{x0:.1f}" y1="{top + (HIGH + LOW) / 2}" x2="{x1:.1f}" '
                               f'y2="{top + (HIGH + LOW) / 2}" stroke="#2050a0"/>')
                    continue
                out.append(f'<path transform="translate(0 {top})" d="M{x0 + 2:.1f} {HIGH}L{x1 - 2:.1f} {HIGH}'
                           f'L{x1:.1f} {(HIGH + LOW) / 2}L{x1 - 2:.1f} {LOW}L{x0 + 2:.1f} {LOW}L{x0:.1f} '
                           f'{(HIGH + LOW) / 2}Z" stroke="#2050a0" fill="none"/>')
                text = label(v, as_text)
                if x1 - x0 > 7 * len(text.replace("&amp;", "&").replace("&lt;", "<").replace("&gt;", ">")) + 4:
                    out.append(f'<text x="{x0 + 5:.1f}" y="{top + 21}" fill="#2050a0">{text}</text>')
    axis = 24 + TRACK * len(names) + 14
    for k in range(6):
        t = start + span * k / 5
        out.append(f'<text x="{x(t) - (0 if k == 0 else 60 if k == 5 else 30):.1f}" y="{axis}" '
                   f'fill="#606060">{t / 1e6:.2f} ms</text>')
    out.append("</svg>")
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("vcd")
    parser.add_argument("svg")
    parser.add_argument("--from", dest="start", type=int, default=0, help="first time shown, ns")
    parser.add_argument("--to", dest="end", type=int, help="last time shown, ns (default: the file's end)")
    parser.add_argument("--title", default="")
    parser.add_argument("--text", action="append", default=[], metavar="SIGNAL",
                        help="draw this signal's values as characters (a UART's _data)")
    parser.add_argument("signals", nargs="+")
    args = parser.parse_args()
    signals = read_vcd(args.vcd)
    last = max((c[-1][0] for _, _, c in signals.values() if c), default=0)
    end = args.end if args.end is not None else last
    with open(args.svg, "w") as f:
        f.write(draw(signals, args.signals, args.start, end, args.title, args.text))


if __name__ == "__main__":
    main()
