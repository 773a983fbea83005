// Game records library.
