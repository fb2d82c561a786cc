#include "monitor.h"

// The reader's address and port are fixed when the program is built.
int main() {
    return tag_monitor(READER_HOST, READER_PORT);
}
