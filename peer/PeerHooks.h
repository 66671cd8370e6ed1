#pragma once
// Wires the peer layer into the layers below it, which reach it only through hooks: the accept
// thread hands BitTorrent connections to new peer sessions, the hub closes sessions at shutdown,
// and downloads make their download sides, tell uploads about moved or deleted data files and
// run their choke passes. The program calls it once at start-up, before networking starts; the
// tests' root does the same. Calling it again changes nothing.
void InstallPeerHooks();
