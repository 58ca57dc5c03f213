package vesk.test;

import vesk.test.ITestCallback;

// Served by the transport tests' helper process (and by the test itself).
interface ITestService {
    int CallingPid();
    int CallingUid();
    // depth > 0: returns callback.Nest(this, depth - 1) + 1; else 0.
    int Nest(ITestCallback callback, int depth);
    ITestCallback Reflect(ITestCallback callback);
    // The same object of the server's each time.
    ITestCallback MakeCallback();
    // Keeps the callback (linked to its death) until Drop.
    void Hold(ITestCallback callback);
    void Drop();
    // Sends callback.Ping(0 .. count - 1), one-way, each retried while the
    // connection has no room for it.
    void PingBack(ITestCallback callback, int count);
    oneway void Sink(in byte[] data);
    // ChecksumOf(first, second) (test_services.h).
    int Checksum(in byte[] first, in byte[] second);
    // Pings `callback` with `seq`, one-way, from a thread of its own
    // `delayMs` after this call arrives (the caller has long gone on).
    oneway void PingSoon(ITestCallback callback, int seq, int delayMs);
    // A reply of `size` bytes, RawByte(i) each (test_services.h).
    byte[] Bulk(int size);
}
