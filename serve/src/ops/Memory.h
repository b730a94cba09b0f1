// Memory given back to the host once a crowd at the door has gone. Each
// connection at the door holds its buffers (a TLS handshake about a hundred
// KiB); freed, they stay with the process's heap, scattered among what is
// still in use, unless the heap is asked to give its free pages back.
#pragma once

namespace serve {

// The connections at the door now, whenever one goes: once they are fewer
// than half the most since the heap last gave its pages back, and that was
// a crowd, it does so again, down to the crowd's last. A crowd of N that
// leaves bit by bit costs log2(N) trims, each a millisecond or so.
void doorShrunk(int held);

}  // namespace serve
