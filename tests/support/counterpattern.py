"""The counter pattern relay tests feed as audio: byte i is i % 251, so any
stretch a player gets can be checked for a gap, a repeat or a foreign byte."""

PATTERN = 251


def counter(start, n):
    return bytes((start + i) % PATTERN for i in range(n))


def assert_counter(test, data):
    test.assertGreater(len(data), 0)
    for i in range(1, len(data)):
        if data[i] != (data[i - 1] + 1) % PATTERN:
            test.fail("audio breaks at byte %d: %r" % (i, data[max(0, i - 4):i + 4]))
