#!/usr/bin/perl
# pe-fixup.pl FILE - gives a driver image the flags of the platform's own drivers: not a DLL
# (the linker builds it as one, for its relocations), IMAGE_DLLCHARACTERISTICS_WDM_DRIVER; marks
# its INIT section discardable (the kernel frees it once DriverEntry has returned); and writes
# the image checksum the kernel's loader verifies.
use strict;
use warnings;

my $file = shift or die "usage: pe-fixup.pl FILE\n";
open(my $fh, '+<:raw', $file) or die "$file: $!\n";
my $image = do { local $/; <$fh> };

use constant IMAGE_SCN_MEM_DISCARDABLE => 0x02000000;
use constant IMAGE_FILE_DLL => 0x2000;
use constant IMAGE_DLLCHARACTERISTICS_WDM_DRIVER => 0x2000;
my $pe = unpack('V', substr($image, 0x3C, 4));
die "$file: not a PE image\n" unless substr($image, $pe, 4) eq "PE\0\0";
my ($sections, $optsize) = unpack('v x12 v', substr($image, $pe + 6, 16));
my $opt = $pe + 24;

my $characteristics_at = $pe + 22;
my $characteristics = unpack('v', substr($image, $characteristics_at, 2));
substr($image, $characteristics_at, 2) = pack('v', $characteristics & ~IMAGE_FILE_DLL);
# Only the WDM bit: the others (address randomisation, no-execute) mean nothing to the releases
# the driver is for.
substr($image, $opt + 70, 2) = pack('v', IMAGE_DLLCHARACTERISTICS_WDM_DRIVER);
my $table = $opt + $optsize;
my $found = 0;
for my $i (0 .. $sections - 1) {
    my $entry = $table + 40 * $i;
    my $name = unpack('Z8', substr($image, $entry, 8));
    next unless $name eq 'INIT';
    my $flags = unpack('V', substr($image, $entry + 36, 4));
    substr($image, $entry + 36, 4) = pack('V', $flags | IMAGE_SCN_MEM_DISCARDABLE);
    $found = 1;
}
die "$file: no INIT section\n" unless $found;

# Image checksum: 16-bit one's-complement style sum of the file with the checksum field as zero,
# plus the file's length.
my $checksum_at = $opt + 64;
substr($image, $checksum_at, 4) = pack('V', 0);
my $sum = 0;
my @words = unpack('v*', $image . (length($image) % 2 ? "\0" : ''));
for my $w (@words) {
    $sum += $w;
    $sum = ($sum & 0xFFFF) + ($sum >> 16);
}
$sum = ($sum & 0xFFFF) + ($sum >> 16);
$sum += length($image);
substr($image, $checksum_at, 4) = pack('V', $sum & 0xFFFFFFFF);

seek($fh, 0, 0);
print $fh $image;
close($fh);
