#!/usr/bin/env python3
"""pcapcmp.py count FILE | compare TCPDUMP SINK SUMMARY DROPPED NAME AGENT_LOG INFO

count: the records of a pcap file (a torn last record is not counted).
compare: the sink's frames against tcpdump's, frame for frame by their bytes (the two
captures time a frame on their own sockets, a few microseconds apart; the largest
difference is reported). DROPPED is
the agent's dropped count: the frames missing at the sink must be exactly that many, the
sink's frames must be tcpdump's in order with only those left out, and none stored twice.
DROPPED "torn" expects all of tcpdump's frames but the last (lost with a torn spool
record). The agent's log must name the same dropped total. Prints one summary line;
exit status 1 on a mismatch."""
import json
import re
import struct
import sys


def frames(path):
    d = open(path, 'rb').read()
    out, p = [], 24
    while p + 16 <= len(d):
        sec, usec, incl = struct.unpack_from('<III', d, p)
        if p + 16 + incl > len(d):
            break
        out.append((sec, usec, d[p + 16:p + 16 + incl]))
        p += 16 + incl
    return out


def main():
    if sys.argv[1] == 'count':
        print(len(frames(sys.argv[2])))
        return 0
    td_t, sink_t = frames(sys.argv[2]), frames(sys.argv[3])
    td, sink = [f[2] for f in td_t], [f[2] for f in sink_t]
    skew = 0
    if len(td_t) == len(sink_t):
        skew = max([abs((a[0] - b[0]) * 1000000 + a[1] - b[1]) for a, b in zip(td_t, sink_t)] or [0])
    summary = json.loads(sys.argv[4])
    dropped, name, log, info = sys.argv[5], sys.argv[6], open(sys.argv[7]).read(), sys.argv[8]
    problems = []
    if len(set(sink)) != len(sink):
        problems.append('a frame stored twice')
    if summary.get('total_dup', 0) != 0:
        problems.append('the sink was sent %d frame(s) it held' % summary['total_dup'])
    if dropped == 'torn':
        if sink != td[:-1]:
            problems.append('not all frames but the torn one arrived')
        want_missing = 1
    else:
        want_missing = int(dropped or -1)
        # The sink's frames are tcpdump's, in order, with the dropped ones left out.
        i = 0
        for f in sink:
            while i < len(td) and td[i] != f:
                i += 1
            if i == len(td):
                problems.append('a frame at the sink that tcpdump did not capture, or out of order')
                break
            i += 1
        totals = re.findall(r'(\d+) dropped in total', log)
        if want_missing > 0 and (not totals or int(totals[-1]) != want_missing):
            problems.append('the log says %s dropped in total' % (totals[-1] if totals else 'nothing'))
        stats = re.findall(r'\[Total    \]: \d+ captured = \d+ sent \+ (\d+) dropped by agent \+ '
                           r'\d+ in flight, \d+ dropped by kernel, (\d+) spooled', log)
        if not stats or int(stats[-1][0]) != want_missing:
            problems.append('the statistics line says %s dropped' % (stats[-1][0] if stats else 'nothing'))
    missing = len(td) - len(sink)
    if missing != want_missing:
        problems.append('%d frame(s) missing, expected %d' % (missing, want_missing))
    print('delivery %s: tcpdump %d, sink %d, missing %d, agent dropped %s, sink dup %d, '
          'time skew %d us, %s: %s' %
          (name, len(td), len(sink), missing, dropped, summary.get('total_dup', -1), skew, info,
           'PASS' if not problems else 'FAIL (' + '; '.join(problems) + ')'))
    return 1 if problems else 0


sys.exit(main())
