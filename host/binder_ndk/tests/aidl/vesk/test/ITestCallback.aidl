package vesk.test;

interface ITestCallback {
    // depth > 0: calls back into the service it was given (depth - 1) and
    // returns that result + 1; else 0.
    int Nest(int depth);
    oneway void Ping(int seq);
}
