"""zq-hub's corrections client: --ntrip URL feeds the receiver RTCM 3 from an NTRIP caster,
--sourcetable URL lists a caster's mountpoints and exits.

Credentials never reach the output: events and errors name the caster as
ntrip://***:***@host:port/MOUNT. A password kept out of the command line (and so out of ps)
comes from $ZQ_NTRIP_PASSWORD when the URL names a user without one.
"""
import argparse
import os
import sys
import threading
import urllib.parse

NAME = "ntrip"
PASSWORD_ENV = "ZQ_NTRIP_PASSWORD"


def with_password(url, environ=os.environ):
    """URL with $ZQ_NTRIP_PASSWORD filled in when it names a user but no password."""
    password = environ.get(PASSWORD_ENV)
    if not password:
        return url
    scheme, sep, rest = url.partition("://")
    if not sep:
        scheme, rest = "", url
    authority, slash, path = rest.partition("/")
    info, at, host = authority.rpartition("@")
    if not at or ":" in info:
        return url
    authority = "%s:%s@%s" % (info, urllib.parse.quote(password, safe=""), host)
    return (scheme + "://" if sep else "") + authority + slash + path


def _hub_module():
    """zq_hub from the tree the tool uses (found as zq-hub finds it; at parse time zq-hub has
    not put it on the import path yet)."""
    try:
        import zq_tool
        place = zq_tool.locate()
        if place.root not in sys.path:
            sys.path.insert(0, place.root)
    except ImportError:
        pass
    import zq_hub
    return zq_hub


def format_sourcetable(records):
    """The STR records as a table, then a count of the others."""
    cols = (("mountpoint", "MOUNT"), ("format", "FORMAT"), ("nav_system", "SYSTEMS"),
            ("country", "CC"), ("latitude", "LAT"), ("longitude", "LON"), ("nmea", "GGA"),
            ("authentication", "AUTH"), ("format_details", "MESSAGES"))
    streams = [r for r in records if r.get("type") == "STR"]
    rows = [[h for _, h in cols]]
    for r in streams:
        row = [str(r.get(k, "")) for k, _ in cols]
        row[6] = "yes" if row[6] not in ("", "0") else "no"
        rows.append(row)
    widths = [max(len(row[i]) for row in rows) for i in range(len(cols) - 1)]
    lines = []
    for row in rows:
        lines.append("  ".join(cell.ljust(w) for cell, w in zip(row, widths)) + "  " + row[-1])
    others = len(records) - len(streams)
    lines.append("%d mountpoint%s%s" % (len(streams), "" if len(streams) == 1 else "s",
                                        ", %d other record%s" % (others, "" if others == 1 else "s")
                                        if others else ""))
    return "\n".join(line.rstrip() for line in lines)


class SourceTableAction(argparse.Action):
    """Lists the caster's mountpoints at parse time and exits, as --version does: no receiver
    port is opened for it."""

    def __call__(self, parser, namespace, url, option_string=None):
        version = getattr(namespace, "ntrip_version", 2) or 2
        try:
            hub = _hub_module()
        except ImportError as e:
            parser.exit(3, "%s: cannot load the hub module: %s\n" % (parser.prog, e))
        try:
            records = hub.Hub.sourcetable(with_password(url), version=version)
        except ValueError as e:
            parser.exit(2, "%s: --sourcetable: %s\n" % (parser.prog, e))
        except OSError as e:
            parser.exit(3, "%s: --sourcetable: %s\n" % (parser.prog, e))
        sys.stdout.write(format_sourcetable(records) + "\n")
        sys.stdout.flush()
        parser.exit(0)


def add_options(parser):
    g = parser.add_argument_group("RTK corrections (NTRIP client)")
    g.add_argument("--ntrip", metavar="URL",
                   help="feed the receiver RTCM 3 corrections from an NTRIP caster: "
                        "ntrip://[user:pass@]host[:port]/MOUNT (port 2101 by default; "
                        "the password may come from $%s instead)" % PASSWORD_ENV)
    g.add_argument("--gga-interval", metavar="S", type=float, default=10.0,
                   help="send the caster GGA from the latest fix every S seconds, and at "
                        "connect (default 10; 0: at connect only)")
    g.add_argument("--ntrip-version", type=int, choices=(1, 2), default=2,
                   help="the NTRIP request form (default 2, falling back to 1 when the caster "
                        "cannot read it)")
    g.add_argument("--sourcetable", metavar="URL", action=SourceTableAction,
                   help="list the caster's mountpoints and exit (give --ntrip-version first "
                        "to change the request form)")


def _report(hub, prog, stop):
    """Prints the client's events (never credentials) to stderr until it stops."""
    seen = 0
    while not stop.wait(0.5):
        try:
            status = hub.ntrip_status
        except Exception:
            return
        if status is None:
            return
        for seq, text in status["events"]:
            if seq > seen:
                seen = seq
                print("%s: ntrip: %s" % (prog, text), file=sys.stderr, flush=True)
        if status["state"] == "stopped":
            return


def start(hub, args):
    if not getattr(args, "ntrip", None):
        return
    if args.gga_interval < 0:
        raise ValueError("--gga-interval must be 0 or more")
    hub.ntrip(with_password(args.ntrip), gga_interval=args.gga_interval,
              version=args.ntrip_version)
    prog = os.path.basename(sys.argv[0]) or "zq-hub"
    stop = threading.Event()
    threading.Thread(target=_report, args=(hub, prog, stop), name="zq-hub ntrip report",
                     daemon=True).start()
