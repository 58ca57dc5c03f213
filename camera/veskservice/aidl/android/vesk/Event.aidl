package android.vesk;

// One reading of any sensor mode.
parcelable Event {
    char tag;
    long timestamp;
    float scale_a;
    float scale_b;
    float[] values;
}
