"""What every source check prints: each fault on its line, then the count; and its exit code."""


def report(faults, counted):
    found = list(faults)
    for fault in found:
        print(fault)
    print(f"{len(found)} {counted}")
    return 1 if found else 0
