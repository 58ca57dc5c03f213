package android.vesk;

import android.vesk.Event;
import android.vesk.IEventCallback;

// Results follow one convention: 0 (or a positive handle from Open) on
// success, a negative errno-style code on refusal. Transactions never fail.
interface IVESKService {
    int Open(int mode);
    void Close(int handle);
    int Enable(int handle, int period);
    void Disable(int handle);
    int SetCallback(int handle, IEventCallback callback);
    int EnableLowPower(int handle, boolean enable);
    int PollOnce(int handle, out Event event);
    int GetFlickerRawData(int handle, int readParam, out byte[] data);
    int ConfigureParameters(int handle, in int[] params);
    void SetTorchLightState(int state);
}
