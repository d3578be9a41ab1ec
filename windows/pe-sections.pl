#!/usr/bin/perl
# pe-sections.pl FILE                          - each section: name, flags (code, discardable, ...)
# pe-sections.pl FILE --symbol-section SYM OBJDUMP - the section that holds the symbol SYM
# pe-sections.pl FILE --symbol-rva SYM OBJDUMP     - its address relative to the image base
#                                                   (FILE may be a symbol file of objcopy's)
use strict;
use warnings;

my ($file, $mode, $symbol, $objdump) = @ARGV;
open(my $fh, '<:raw', $file) or die "$file: $!\n";
my $image = do { local $/; <$fh> };
my $pe = unpack('V', substr($image, 0x3C, 4));
my ($count, $optsize) = unpack('v x12 v', substr($image, $pe + 6, 16));
my $table = $pe + 24 + $optsize;
my (@names, @addresses);
for my $i (0 .. $count - 1) {
    my $entry = $table + 40 * $i;
    my $name = unpack('Z8', substr($image, $entry, 8));
    my $flags = unpack('V', substr($image, $entry + 36, 4));
    push @names, $name;
    push @addresses, unpack('V', substr($image, $entry + 12, 4));
    next if $mode;
    my @f;
    push @f, 'code' if $flags & 0x00000020;
    push @f, 'discardable' if $flags & 0x02000000;
    push @f, 'not-paged' if $flags & 0x08000000;
    push @f, 'writable' if $flags & 0x80000000;
    printf "%s %s\n", $name, join(' ', @f);
}
exit 0 unless $mode;
die "usage\n" unless ($mode eq '--symbol-section' || $mode eq '--symbol-rva') && $symbol && $objdump;
# objdump -t lists COFF symbols as "[ n](sec  k)(fl ..)(ty ..)(scl ..) (nx 0) 0x... name".
for my $line (`$objdump -t '$file'`) {
    next unless $line =~ /\(sec\s+(\d+)\).*\s0x([0-9a-f]+)\s_?\Q$symbol\E(@\d+)?$/ ||
                $line =~ /\(sec\s+(\d+)\).*\s0x([0-9a-f]+)\s_?_Z\d+\Q$symbol\E\S*$/;
    if ($mode eq '--symbol-rva') {
        printf "%08x\n", $addresses[$1 - 1] + hex($2);
    } else {
        print $names[$1 - 1], "\n";
    }
    exit 0;
}
exit 1;
