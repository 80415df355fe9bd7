// Holds a precompiled header set that other targets reuse.
