#!/usr/bin/perl
# pe-fixup.pl FILE - marks a driver image's INIT section discardable (the kernel frees it once
# DriverEntry has returned) and writes the image checksum the kernel's loader verifies.
use strict;
use warnings;

my $file = shift or die "usage: pe-fixup.pl FILE\n";
open(my $fh, '+<:raw', $file) or die "$file: $!\n";
my $image = do { local $/; <$fh> };

use constant IMAGE_SCN_MEM_DISCARDABLE => 0x02000000;
my $pe = unpack('V', substr($image, 0x3C, 4));
die "$file: not a PE image\n" unless substr($image, $pe, 4) eq "PE\0\0";
my ($sections, $optsize) = unpack('v x12 v', substr($image, $pe + 6, 16));
my $opt = $pe + 24;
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
