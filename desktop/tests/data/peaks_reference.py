# The waveform peaks of a 16-bit PCM WAV window, computed independently of the program:
# peaks_reference.py FILE START_S END_S BUCKETS prints the base64 text.
import base64, math, struct, sys, wave

path, start_s, end_s, buckets = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
b = 1 if buckets == 0 else min(buckets, 8192)
w = wave.open(path, 'rb')
rate, ch, n = w.getframerate(), w.getnchannels(), w.getnframes()
raw = w.readframes(n)
samples = struct.unpack('<%dh' % (n * ch), raw)
start = start_s if start_s > 0 else 0.0
end = end_s if end_s > start else start
total, sf, ef = int((end - start) * rate), int(start * rate), int(end * rate)

pairs, cmin, cmax, count = [], math.inf, -math.inf, 0
group = max(total // b, 1) if total else 1
for f in range(sf, min(ef, n)):
    v = 0.0
    for s in samples[f * ch:(f + 1) * ch]:
        x = s / 32768.0
        if abs(v) < abs(x):
            v = x
    cmin, cmax, count = min(cmin, v), max(cmax, v), count + 1
    if count == group:
        pairs.append((cmin, cmax))
        cmin, cmax, count = math.inf, -math.inf, 0
        if len(pairs) == 2 * b:
            pairs = [(min(pairs[2 * j][0], pairs[2 * j + 1][0]), max(pairs[2 * j][1], pairs[2 * j + 1][1]))
                     for j in range(b)]
            group *= 2
if count:
    pairs.append((cmin, cmax))

def q(v):
    v = max(-1.0, min(1.0, v)) * 127
    r = math.floor(abs(v) + 0.5)
    return int(math.copysign(r, v)) & 0xff

out = bytearray(2 * b)
a = len(pairs)
if a:
    for i in range(b):
        lo = a * i // b
        hi = min(max(a * (i + 1) // b, lo + 1), a)
        mn = min(p[0] for p in pairs[lo:hi])
        mx = max(p[1] for p in pairs[lo:hi])
        out[2 * i], out[2 * i + 1] = q(mn), q(mx)
print(base64.b64encode(bytes(out)).decode())
