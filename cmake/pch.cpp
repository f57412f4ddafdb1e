// The precompiled header's donor unit: compiling it builds the header.
