// A module with a thread-local, loaded by tls_threads with dlopen: each
// thread that touches it gets a block of dynamic thread-local storage, as each
// thread that calls into the extension module does.
thread_local char t_value;

extern "C" char* threadValue() { return &t_value; }
