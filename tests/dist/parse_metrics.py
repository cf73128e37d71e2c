#!/usr/bin/python3
"""Reads metrics in the Prometheus text format with the Prometheus client's
own parser and prints every sample as one line, NAME{LABEL="V",...} VALUE,
its labels sorted, so that a test can look samples up by their text.
usage: parse_metrics.py FILE; exit status 0 parsed, 1 the text does not parse."""
import sys

from prometheus_client.parser import text_string_to_metric_families

def main():
    text = open(sys.argv[1], encoding="utf-8").read()
    try:
        families = list(text_string_to_metric_families(text))
    except Exception as e:  # the parser's own reason, whatever its kind
        print("does not parse: %s" % e, file=sys.stderr)
        return 1
    for f in families:
        for s in f.samples:
            labels = ",".join('%s="%s"' % (k, s.labels[k]) for k in sorted(s.labels))
            print("%s{%s} %s [%s]" % (s.name, labels, repr(float(s.value)), f.type))
    return 0

sys.exit(main())
