"""List the scanners kestro can reach and print them.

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


if __name__ == "__main__":
    main()
