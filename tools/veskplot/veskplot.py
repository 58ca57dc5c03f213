#!/usr/bin/python3
"""veskplot: pictures of veskservice readings, as PNG.

  veskplot trace TRACE [MORE ...] [-o OUT.png]
      A recorded trace in JSON lines (what `veskctl --json stream` writes, or
      a scene under host/sensors/scenes/), or several read as one, such as one
      stream per mode: lux over time, flicker frequency and amplitude, and the
      range zones' distances as a heat map over time. One panel per mode
      present. A file is taken for what it holds, whatever its name.
  veskplot capture RAW [-o OUT.png] [--rate HZ]
      A raw flicker capture (what `veskctl flicker-raw --out RAW` writes): the
      captured samples without the buffer's zero padding, their waveform and
      their spectrum, up to a few harmonics above the dominant frequency, with
      that frequency marked.

Both print what they found, the dominant frequency among it, and the picture
they wrote (by default the (first) input's name with .png; the line says so,
and when it replaced a file). A trace given to
capture, or a capture to trace, is refused with the command to use instead.
Exit status 0 on success, 1 for an input that cannot be read, 2 for a usage
error (the wrong command for the input among them).
"""

import argparse
import collections
import json
import math
import os
import shlex
import sys

import matplotlib

matplotlib.use("Agg")  # files only, no display needed
import matplotlib.pyplot as plt  # noqa: E402  (after the backend choice)
import matplotlib.colors  # noqa: E402
import matplotlib.ticker  # noqa: E402
import numpy as np  # noqa: E402

# The daemon's light estimate from an ALS event, and the level below which its
# flicker sampler takes the long capture.
LUX_FACTOR = 67.27
DIM_LIGHT_LUX = 6.0
# A flicker event: four (frequency, amplitude) pairs.
FLICKER_PAIRS = 4
# A range event: a header (its zone count at ZONE_COUNT), then per zone a group
# of ZONE_VALUES values with the status first and the distance at ZONE_DISTANCE.
RANGE_HEADER = 10
ZONE_COUNT = 8
ZONE_VALUES = 11
ZONE_STATUS = 0
ZONE_DISTANCE = 3
# The host's simulated spectral-sensor library captures one second at this
# rate; a device's rate comes from --rate. The capture test holds them together.
SIMULATED_RATE_HZ = 8000
# Range timestamps are 32-bit milliseconds of the same clock as the others'
# nanoseconds.
RANGE_CLOCK_WRAP_MS = 1 << 32
# Modes whose readings lie further apart than this are on different clocks.
SHARED_CLOCK_GAP_S = 60
# The capture's spectrum shows at least this many harmonics of the dominant
# frequency, and every peak within SPECTRUM_PEAK_DB of the strongest.
SPECTRUM_HARMONICS = 5
SPECTRUM_PEAK_DB = -40
# The head of a file that tells a trace from a capture.
SNIFF_BYTES = 1 << 16
DPI = 80
VERSION = "0.1.0"  # the project's version; its test holds them together

# One colour per quantity, the same in every panel and picture: light, each
# flicker peak by rank (its frequency and its amplitude alike), a capture's
# samples, its spectrum and the mark of its dominant frequency. The range
# zones' distances are shades of grey, which no line has, darker further away;
# white is left for the zones that are not valid.
LUX_COLOUR = "tab:orange"
PEAK_COLOURS = ("tab:blue", "tab:purple", "tab:brown", "tab:pink")
WAVE_COLOUR = "tab:cyan"
SPECTRUM_COLOUR = "tab:green"
MARK_COLOUR = "tab:red"
DISTANCE_COLOURS = matplotlib.colors.ListedColormap(
    matplotlib.colormaps["Greys"](np.linspace(0.2, 1, 256)))


class InputError(Exception):
    """An input that cannot be read; its text says where and why."""


class WrongCommand(Exception):
    """An input for the other command; its text says which one to use."""


def json_lines(path):
    """Whether the file holds JSON lines: its first line that is not blank or
    a comment is a JSON object."""
    with open(path, "rb") as head:
        data = head.read(SNIFF_BYTES)
    lines = data.split(b"\n")
    if len(data) == SNIFF_BYTES:
        lines.pop()  # perhaps cut short
    for line in lines:
        text = line.strip()
        if not text or text.startswith(b"#"):
            continue
        try:
            return isinstance(json.loads(text.decode("utf-8")), dict)
        except (UnicodeDecodeError, json.JSONDecodeError):
            return False
    return False


def binary(path):
    """Whether the file holds bytes that no text has, as a raw capture does."""
    with open(path, "rb") as head:
        return b"\0" in head.read(SNIFF_BYTES)


# Traces ---------------------------------------------------------------------


def read_trace(path, readings):
    """Adds the file's readings to `readings`: event objects by mode, in order."""
    if binary(path):
        raise WrongCommand(f"{path} holds binary data, not a trace (JSON lines); for a raw "
                           f"flicker capture use: veskplot capture {shlex.quote(path)}")
    with open(path, encoding="utf-8", errors="replace") as lines:
        for number, line in enumerate(lines, 1):
            text = line.strip()
            if not text or text.startswith("#"):
                continue
            try:
                event = json.loads(text)
            except json.JSONDecodeError as error:
                raise InputError(f"{path}: line {number}: not JSON ({error.msg})") from None
            if not isinstance(event, dict) or "mode" not in event:
                continue  # not a reading, such as veskctl's other lines
            mode = event["mode"]
            if mode not in readings:
                raise InputError(f"{path}: line {number}: unknown mode {mode!r}")
            numbers = [event.get("timestamp"), event.get("scale_a", 0), event.get("scale_b", 0)]
            if not isinstance(event.get("values"), list) or not all(
                    is_number(value) for value in numbers + event["values"]):
                raise InputError(f"{path}: line {number}: a reading needs a timestamp and "
                                 "values, all numbers")
            readings[mode].append(event)


def is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value)


def seconds(readings):
    """Times in seconds per mode, and whether they share one clock.

    Readings of every mode, live or replayed, come from one clock and keep
    their spacing across modes; traces of different runs put together are far
    apart, and then each mode's time starts at its first reading.
    """
    times = {mode: [event["timestamp"] / 1e9 for event in readings[mode]]
             for mode in ("als", "flicker")}
    others = times["als"] + times["flicker"]
    range_ms = np.array([event["timestamp"] for event in readings["range"]], dtype=float)
    if others and range_ms.size:
        # Put the 32-bit range clock at the wrap nearest to the other modes.
        wraps = round((min(others) * 1e3 - range_ms[0]) / RANGE_CLOCK_WRAP_MS)
        range_ms += wraps * RANGE_CLOCK_WRAP_MS
    times["range"] = list(range_ms / 1e3)
    spans = [(min(t), max(t)) for t in times.values() if t]
    shared = max(s[0] for s in spans) - min(s[1] for s in spans) <= SHARED_CLOCK_GAP_S
    start = min(s[0] for s in spans)
    return {mode: np.array(t) - (start if shared or not t else t[0])
            for mode, t in times.items()}, shared


def lux(event):
    values = event["values"]
    factors = event.get("scale_a", 0) * event.get("scale_b", 0)
    if len(values) < 2 or factors <= 0:
        return math.nan
    return values[1] / factors * LUX_FACTOR


def peaks(event):
    """(frequency, amplitude) pairs, empty ones left out."""
    values = event["values"]
    pairs = []
    for i in range(FLICKER_PAIRS):
        if 2 * i + 1 < len(values) and (values[2 * i] or values[2 * i + 1]):
            pairs.append((values[2 * i], values[2 * i + 1]))
    return pairs


def zones(event):
    """Distances in mm per zone; NaN where the zone's status is not valid (0)."""
    values = event["values"]
    if len(values) < RANGE_HEADER:
        return []
    count = min(int(values[ZONE_COUNT]), (len(values) - RANGE_HEADER) // ZONE_VALUES)
    groups = [values[RANGE_HEADER + i * ZONE_VALUES:] for i in range(count)]
    return [g[ZONE_DISTANCE] if g[ZONE_STATUS] == 0 else math.nan for g in groups]


def dominant_flicker(readings):
    """The frequency strongest most often, and in how many readings."""
    strongest = collections.Counter()
    for event in readings:
        pairs = [pair for pair in peaks(event) if pair[0] > 0]
        if pairs:
            strongest[max(pairs, key=lambda pair: pair[1])[0]] += 1
    if not strongest:
        return None, 0
    return strongest.most_common(1)[0]


def plot_als(axes, times, events):
    levels = [lux(event) for event in events]
    axes.plot(times, levels, marker=".", color=LUX_COLOUR)
    axes.axhline(DIM_LIGHT_LUX, color="gray", linestyle="--", linewidth=1)
    axes.annotate(f"dim light, below {DIM_LIGHT_LUX:g} lux", (0, DIM_LIGHT_LUX),
                  xycoords=("axes fraction", "data"), xytext=(4, 3), textcoords="offset points",
                  fontsize=8, color="gray")
    finite = [level for level in levels if level > 0]
    if finite and max(finite) / min(finite) > 20:
        axes.set_yscale("log")
        axes.yaxis.set_major_locator(matplotlib.ticker.LogLocator(subs=(1, 2, 5)))
        axes.yaxis.set_major_formatter(matplotlib.ticker.FormatStrFormatter("%g"))
    axes.set_ylabel("light (lux)")
    axes.set_title(f"ambient light: {len(events)} readings", fontsize=10)


def plot_flicker(frequency_axes, amplitude_axes, times, events):
    pairs = [peaks(event) for event in events]
    for rank in range(FLICKER_PAIRS):
        ranked = [(t, p[rank]) for t, p in zip(times, pairs) if rank < len(p)]
        if not ranked:
            continue
        t, (hz, amplitude) = [r[0] for r in ranked], zip(*[r[1] for r in ranked])
        style = {"marker": ".", "color": PEAK_COLOURS[rank], "label": f"peak {rank + 1}"}
        frequency_axes.plot(t, hz, **style)
        amplitude_axes.plot(t, amplitude, **style)
    frequency_axes.set_ylabel("frequency (Hz)")
    frequency_axes.set_title(f"flicker: {len(events)} readings, peaks by rank", fontsize=10)
    amplitude_axes.set_ylabel("amplitude")
    # Beside the panels, where no reading can be; it serves both.
    frequency_axes.legend(fontsize=7, loc="upper left", bbox_to_anchor=(1.01, 1),
                          borderaxespad=0)


def plot_range(axes, figure, times, events):
    distances = [zones(event) for event in events]
    width = max((len(row) for row in distances), default=0)
    grid = np.full((width, len(events)), math.nan)
    for column, row in enumerate(distances):
        grid[: len(row), column] = row
    # Each reading's cell spans from its time to the next one's.
    spacing = np.diff(times).mean() if len(times) > 1 else 1.0
    edges = np.append(times, times[-1] + spacing)
    mesh = axes.pcolormesh(edges, np.arange(width + 1), grid, cmap=DISTANCE_COLOURS, shading="flat")
    # Beside the panel rather than taking from its width, which it shares.
    figure.colorbar(mesh, cax=axes.inset_axes([1.01, 0, 0.015, 1]), label="distance (mm)")
    axes.set_yticks(np.arange(width) + 0.5, [str(zone) for zone in range(width)])
    axes.set_ylabel("zone")
    axes.set_title(f"range: {len(events)} readings, distance per zone (blank: not valid)",
                   fontsize=10)


def trace(args):
    readings = {"als": [], "flicker": [], "range": []}
    for path in args.inputs:
        read_trace(path, readings)
    for events in readings.values():
        events.sort(key=lambda event: event["timestamp"])  # several traces of one mode
    present = [mode for mode in ("als", "flicker", "range") if readings[mode]]
    if not present:
        raise InputError(f"{', '.join(args.inputs)}: no readings")
    times, shared = seconds(readings)
    if not shared:
        print("the modes' times are far apart (traces of different runs?): each starts at its first reading")
    rows = {"als": 1, "flicker": 2, "range": 1}
    figure, axes = plt.subplots(sum(rows[m] for m in present), 1, sharex=True, squeeze=False,
                                figsize=(8, 1 + 2.2 * sum(rows[m] for m in present)))
    panels = iter(axes[:, 0])
    for mode in present:
        count = len(readings[mode])
        span = times[mode][-1] - times[mode][0]
        print(f"{mode}: {count} readings over {span:.2f} s")
        if mode == "als":
            plot_als(next(panels), times[mode], readings[mode])
        elif mode == "flicker":
            plot_flicker(next(panels), next(panels), times[mode], readings[mode])
        else:
            plot_range(next(panels), figure, times[mode], readings[mode])
    hz, count = dominant_flicker(readings["flicker"])
    if hz is None:
        print("dominant flicker frequency: none (no flicker peaks in the trace)")
    else:
        print(f"dominant flicker frequency: {hz:g} Hz "
              f"(the strongest peak in {count} of {len(readings['flicker'])} readings)")
    axes[-1, 0].set_xlabel("time (s)" if shared else "time from each mode's first reading (s)")
    figure.suptitle(", ".join(os.path.basename(path) for path in args.inputs))
    # Room on the right for what stands beside the panels.
    beside = readings["flicker"] or readings["range"]
    figure.tight_layout(rect=(0, 0, 0.9 if beside else 1, 1))
    return figure


# Captures -------------------------------------------------------------------


def read_capture(path):
    """The captured samples: the 32-bit samples up to the last non-zero one."""
    if json_lines(path):
        raise WrongCommand(f"{path} is a trace (JSON lines), not a raw capture; "
                           f"plot it with: veskplot trace {shlex.quote(path)}")
    size = os.path.getsize(path)
    if size % 4:
        raise InputError(f"{path}: {size} bytes is not a whole number of 32-bit samples")
    samples = np.fromfile(path, dtype="=i4")
    written = np.flatnonzero(samples)
    if written.size == 0:
        raise InputError(f"{path}: no captured samples (all {samples.size} are zero)")
    return samples[: written[-1] + 1].astype(float), samples.size


def dominant_frequency(samples, rate):
    """The strongest frequency above 0 Hz (Hann window, interpolated between bins)."""
    window = np.hanning(samples.size)
    spectrum = np.abs(np.fft.rfft((samples - samples.mean()) * window))
    frequencies = np.fft.rfftfreq(samples.size, 1.0 / rate)
    peak = int(np.argmax(spectrum[1:])) + 1
    offset = 0.0
    if 1 <= peak < spectrum.size - 1 and spectrum[peak] > 0:
        left, centre, right = np.log(spectrum[peak - 1: peak + 2] + 1e-12)
        bend = left - 2 * centre + right
        offset = 0.5 * (left - right) / bend if bend else 0.0
    return (peak + offset) * rate / samples.size, frequencies, spectrum


def spectrum_top(frequencies, level, hz, rate):
    """The highest frequency to show: a few harmonics above the dominant one,
    and every strong peak; a little beyond, within the sampled band."""
    strong = frequencies[1:][level[1:] >= SPECTRUM_PEAK_DB]
    top = max(SPECTRUM_HARMONICS * hz, strong.max() if strong.size else 0)
    return min(rate / 2, 1.1 * top) if top > 0 else rate / 2


def capture(args):
    samples, total = read_capture(args.input)
    if samples.size < 4:
        raise InputError(f"{args.input}: {samples.size} captured samples are too few for a spectrum")
    rate = args.rate or SIMULATED_RATE_HZ
    source = "given by --rate" if args.rate else \
        "the host's simulated sensor library; give --rate HZ for a device's capture"
    padding = " (the rest is zero padding)" if total > samples.size else ""
    print(f"captured samples: {samples.size} of the buffer's {total}{padding}")
    print(f"sample rate: {rate:g} Hz ({source}); {samples.size / rate:.3f} s")
    hz, frequencies, spectrum = dominant_frequency(samples, rate)
    print(f"dominant frequency: {hz:.1f} Hz")

    figure, (wave, spectral) = plt.subplots(2, 1, figsize=(8, 5.5))
    # A few periods of the dominant frequency show its shape.
    shown = min(samples.size, max(32, int(round(5 * rate / hz)) if hz > 0 else samples.size))
    wave.plot(np.arange(shown) / rate * 1e3, samples[:shown], color=WAVE_COLOUR, linewidth=1)
    wave.set_xlabel("time (ms)")
    wave.set_ylabel("sample")
    wave.set_title(f"waveform: the first {shown} of {samples.size} samples at {rate:g} Hz",
                   fontsize=10)
    level = 20 * np.log10(spectrum / spectrum.max() + 1e-12)
    spectral.plot(frequencies, level, color=SPECTRUM_COLOUR, linewidth=1)
    # The mark stands above the peak, where the spectrum cannot hide it.
    spectral.plot([hz], [4], marker="v", markersize=8, color=MARK_COLOUR, linestyle="none")
    spectral.annotate(f"{hz:.1f} Hz", (hz, 4), xytext=(7, -4), textcoords="offset points",
                      color=MARK_COLOUR)
    top = spectrum_top(frequencies, level, hz, rate)
    print(f"spectrum shown up to {top:.0f} Hz")
    spectral.set_xlim(0, top)
    spectral.set_ylim(-100, 12)
    spectral.set_xlabel("frequency (Hz)")
    spectral.set_ylabel("level (dB of the peak)")
    spectral.set_title("spectrum (mean removed, Hann window)", fontsize=10)
    figure.suptitle(f"{os.path.basename(args.input)}: flicker capture")
    figure.tight_layout()
    return figure


# Command line ---------------------------------------------------------------


def positive_rate(text):
    try:
        rate = float(text)
    except ValueError:
        rate = 0.0
    if not math.isfinite(rate) or rate <= 0:
        raise argparse.ArgumentTypeError(f"{text!r} is not a sample rate in Hz above 0")
    return rate


def parse(argv):
    parser = argparse.ArgumentParser(
        prog="veskplot", description=__doc__.split("\n\n")[0],
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="\n\n".join(__doc__.split("\n\n")[1:]))
    parser.add_argument("--version", action="version", version=f"veskplot {VERSION}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="trace|capture")
    for name, text in (("trace", "plot a recorded trace (JSON lines)"),
                       ("capture", "plot a raw flicker capture")):
        command = commands.add_parser(name, help=text, description=text)
        if name == "trace":
            command.add_argument("inputs", nargs="+", metavar="TRACE", help="the trace(s) to plot")
        else:
            command.add_argument("input", help="the file veskctl flicker-raw wrote")
        command.add_argument("-o", "--out", help="the PNG to write (default: INPUT.png)")
        if name == "capture":
            command.add_argument("--rate", type=positive_rate, metavar="HZ",
                                 help=f"the sample rate (default: {SIMULATED_RATE_HZ} Hz, "
                                      "the host's simulated sensor library's)")
    return parser.parse_args(argv)


def describe(error):
    """An OSError as one line, the file first, without Python's errno prefix."""
    if error.filename is None:
        return error.strerror or str(error)
    return f"{error.filename}: {error.strerror or error}"


def main(argv):
    args = parse(argv)
    first = args.inputs[0] if args.command == "trace" else args.input
    out = args.out or os.path.splitext(first)[0] + ".png"
    if out == first:
        out += ".png"  # never over the input
    try:
        figure = trace(args) if args.command == "trace" else capture(args)
    except WrongCommand as error:
        print(f"veskplot: {error}", file=sys.stderr)
        return 2
    except InputError as error:
        print(f"veskplot: {error}", file=sys.stderr)
        return 1
    except OSError as error:
        print(f"veskplot: cannot read {describe(error)}", file=sys.stderr)
        return 1
    replaced = os.path.exists(out)
    try:
        figure.savefig(out, dpi=DPI)
    except OSError as error:
        print(f"veskplot: cannot write {out}: {error.strerror or error}", file=sys.stderr)
        return 1
    # A default name may well hold an earlier picture: say so.
    notes = [] if args.out else ["no -o given: the input's name with .png"]
    if replaced:
        notes.append("over the file that was there")
    print(f"wrote {out}" + (f" ({'; '.join(notes)})" if notes else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
