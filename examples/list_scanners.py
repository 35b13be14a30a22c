"""List the scanners kestro can reach, then open the first one, focus it and
print what it reports.

When no scanner is attached and the module was built for tests, an emulated
LS-50 is attached first so that there is something to show.
"""

import kestro


def main() -> None:
    devices = kestro.list_devices()
    if not devices:
        try:
            from kestro import _testing
        except ImportError:
            print("no scanner found")
            return
        print("no scanner found; attaching an emulated LS-50 on USB")
        _testing.attach("LS-50", bus="1", ports=(2,))
        devices = kestro.list_devices()
    for device in devices:
        print(f"{device.location}\t{device.name}")

    with kestro.Session.open(devices[0]) as session:
        loaded = session.media_loaded()
        print(f"opened {devices[0].name}: media loaded: {loaded}")
        if loaded:
            session.stage()
            try:
                print(f"lens at {session.focus_position()}")
            except kestro.UnsupportedError as e:
                print(f"no lens position: {e.reason}")


if __name__ == "__main__":
    main()
