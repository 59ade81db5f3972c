"""Checks a --metrics file against the summary line of the same run.

    check_metrics.py METRICS_FILE SUMMARY_LINE VERSION

Every family has HELP and TYPE, counters end in _total, the prefixes' counts
add up to the packets of each destination, and each value of
the summary (written, skipped, each skip reason and cut, lost, overruns,
output_dropped:NAME) equals the metric that carries it.
"""
import re
import sys

SAMPLE = re.compile(r'^([a-z_]+)(?:\{(.*)\})? (\S+)$')
OWN = ('reason', 'what', 'destination', 'prefix', 'version')
LABEL = re.compile(r'([a-z_]+)="((?:[^"\\]|\\.)*)"')


def unescape(value):
    return re.sub(r'\\(.)', lambda m: '\n' if m.group(1) == 'n' else m.group(1), value)


def main():
    text = open(sys.argv[1], encoding='utf-8').read()
    summary = dict(pair.split('=', 1) for pair in sys.argv[2].split()[2:])
    helps, types, samples = set(), {}, {}
    for line in text.splitlines():
        if line.startswith('# HELP '):
            helps.add(line.split()[2])
        elif line.startswith('# TYPE '):
            _, _, name, kind = line.split()
            types[name] = kind
        else:
            m = SAMPLE.match(line)
            assert m, 'not a sample: %r' % line
            pairs = [(k, unescape(v)) for k, v in LABEL.findall(m.group(2) or '')]
            # Every series tells its instance apart first: group (live) or
            # capture (replay), then --metrics-label's; the checks below
            # look at the series' own labels.
            assert pairs and pairs[0][0] in ('group', 'capture'), 'no instance label: %r' % line
            labels = tuple(sorted(p for p in pairs if p[0] in OWN))
            samples[(m.group(1), labels)] = float(m.group(3))
    problems = []
    for name, kind in types.items():
        if name not in helps:
            problems.append('%s has no HELP' % name)
        if kind == 'counter' and not name.endswith('_total'):
            problems.append('counter %s does not end in _total' % name)
    for name, _ in samples:
        if name not in types:
            problems.append('%s has no TYPE' % name)

    def metric(name, **labels):
        return samples.get((name, tuple(sorted(labels.items()))))

    expected = {
        'written': metric('voreld_packets_written_total'),
        'skipped': sum(v for (n, _), v in samples.items() if n == 'voreld_packets_skipped_total'),
    }
    for (name, labels), value in samples.items():
        if name == 'voreld_packets_skipped_total':
            expected['skipped_' + labels[0][1]] = value
        elif name == 'voreld_packets_cut_total':
            expected[labels[0][1] + '_cut'] = value
        elif name == 'voreld_destination_dropped_total':
            name_bytes = labels[0][1].encode('utf-8')
            key = 'output_dropped:' + ''.join('_' if b <= 32 or b in b'="' or b >= 0x7f else chr(b)
                                              for b in name_bytes)
            expected[key] = value
    for name, key in (('voreld_packets_filtered_total', 'filtered'), ('voreld_packets_lost_total', 'lost'), ('voreld_receive_overruns_total', 'overruns'),
                      ('voreld_receive_dropped_after_last_total', 'dropped_after_last')):
        if metric(name) is not None:
            expected[key] = metric(name)
    # The summary names a reason, a cut or a destination's drops only when
    # not 0; lost and overruns always on a live run.
    for key, value in expected.items():
        shown = summary.get(key)
        if shown is None and value != 0:
            problems.append('%s=%d in the metrics, not in the summary' % (key, value))
        if shown is not None and float(shown) != value:
            problems.append('%s: summary %s, metrics %s' % (key, shown, value))
    for key in summary:
        if key not in expected:
            problems.append('summary %s has no metric' % key)
    if metric('voreld_build_info', version=sys.argv[3]) != 1:
        problems.append('no voreld_build_info{version="%s"} 1' % sys.argv[3])
    if not metric('voreld_start_time_seconds'):
        problems.append('no voreld_start_time_seconds')
    if (metric('voreld_last_tick_timestamp_seconds') or 0) < (metric('voreld_start_time_seconds') or 1):
        problems.append('voreld_last_tick_timestamp_seconds is before the start')
    # The packets of every prefix are those each destination was handed.
    prefixes = [v for (n, _), v in samples.items() if n == 'voreld_packets_total']
    by_prefix = sum(prefixes)
    for (name, labels), value in samples.items():
        if prefixes and name == 'voreld_destination_packets_total' and value != by_prefix:
            problems.append('%s: %d packets, the prefixes %d' % (labels, value, by_prefix))
    for p in problems:
        print('FAIL:', p)
    sys.exit(1 if problems else 0)


main()
