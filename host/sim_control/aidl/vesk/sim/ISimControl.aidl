package vesk.sim;

// The simulated world of a host veskservice daemon, served beside
// "veskservice" as "veskservice.sim" (host builds only).
//
// Texts travel as UTF-8 in byte arrays. A text result is empty when done and
// otherwise says what was refused, nothing changed; an int result is 0 or a
// negative errno-style code.
interface ISimControl {
    // The library calls that take time.
    const int READ_ALS = 0;
    const int READ_FLICKER = 1;
    const int READ_FLICKER_RAW = 2;
    const int READ_RANGE = 3;

    // What a faulty read does.
    const int FAULT_NONE = 0;
    // The read returns -EIO and leaves the record as it was.
    const int FAULT_ERROR = 1;
    // The read returns 0 with a record whose `valid` is false.
    const int FAULT_INVALID = 2;

    // Scene-file lines ("lux=40\ndistance_mm=500,600") applied over the scene
    // the daemon serves now.
    byte[] SetScene(in byte[] lines);
    // The scene served now, as scene-file lines.
    byte[] GetScene();

    // Readings as JSON lines of a trace, one line per entry of `atMs`; each
    // is taken by the first read of its mode that begins `atMs[i]` ms or
    // more after this call, and stamped then.
    byte[] Inject(in byte[] readings, in long[] atMs);
    // The next `count` reads of `read` (-1: every one until set again) have `fault`.
    int SetReadFault(int read, int fault, int count);

    // A held read blocks until released.
    int HoldReads(int read);
    int ReleaseReads(int read);
    // 0 once a read of `read` is blocked by a hold, -110 after `timeoutMs`
    // (at most 60000).
    int WaitForHeldRead(int read, int timeoutMs);

    // The record of calls into the libraries, oldest first (the last 2048),
    // one JSON object a line: {"seq":N,"name":"...","args":[...],"time_ns":N}
    // with `seq` counting the calls since the libraries were reset and
    // `time_ns` the daemon's steady clock when the call began.
    byte[] Calls();
    // Calls of `name` since the libraries were reset, those dropped from the
    // record too.
    long CountCalls(in byte[] name);
    // 0 once `name` has been called `count` times since the libraries were
    // reset, -110 after `timeoutMs` (at most 60000).
    int WaitForCalls(in byte[] name, long count, int timeoutMs);

    // Switches the simulated display panel; refused with the reason when the
    // daemon runs without one.
    byte[] SetDisplay(boolean on);
    // "On", "Off", or "none: <why>".
    byte[] GetDisplay();
}
