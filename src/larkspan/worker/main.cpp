// larkspan-worker: runs one queued task per process.
#include "larkspan/worker/worker.h"

int main(int argc, char** argv) { return larkspan::worker::worker_main(argc, argv); }
