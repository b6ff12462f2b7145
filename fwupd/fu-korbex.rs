// Copyright 2026 Korbex Update developers
// SPDX-License-Identifier: LGPL-2.1-or-later

// One of the three section headers of a .dat file; the data of the section follows it.
#[derive(ParseStream, Default)]
#[repr(C, packed)]
struct FuStructKorbexHdr {
    version: u16le,
    beta: u16le,
    load_address: u32le,
    length: u32le,
    pid: u32le,
    _reserved1: [u8; 4],
    file_mark: u8,
    _reserved2: [u8; 7],
}
