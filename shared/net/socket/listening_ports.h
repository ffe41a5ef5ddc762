#pragma once

namespace vireloft {

// The TCP ports this process listens on, by listening handle, kept by
// CServerSocket::Listen and CSocket::Close. A peer that names a port for
// us to connect to (an FTP PASV reply) is refused one of these, so remote
// data never reaches our own servers. Any thread.
void NoteListeningSocket(int handle, int port);
void ForgetListeningSocket(int handle);
bool IsOwnListeningPort(int port);

}  // namespace vireloft
