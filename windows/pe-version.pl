#!/usr/bin/perl
# pe-version.pl FILE - prints the version resource: one line with the fixed fields (with the
# language the resource is filed under in the resource directory), then one KEY=VALUE line per
# string.
use strict;
use warnings;
use Encode qw(decode);

my $file = shift or die "usage: pe-version.pl FILE\n";
open(my $fh, '<:raw', $file) or die "$file: $!\n";
my $image = do { local $/; <$fh> };
my $key = encode_utf16('VS_VERSION_INFO');
my $at = index($image, $key);
die "$file: no version resource\n" if $at < 0;
walk($at - 6, 0);

sub encode_utf16 { return join('', map { pack('v', ord) } split //, shift) . "\0\0"; }
sub align4 { my $o = shift; return ($o + 3) & ~3; }

sub walk {
    my ($start, $depth, $parent) = @_;
    my ($len, $vlen, $type) = unpack('v3', substr($image, $start, 6));
    my $end = $start + $len;
    my $p = $start + 6;
    my $name = '';
    while (1) {
        my $c = unpack('v', substr($image, $p, 2));
        $p += 2;
        last if $c == 0;
        $name .= chr($c);
    }
    $p = align4($p);
    if ($name eq 'VS_VERSION_INFO') {
        my @f = unpack('V13', substr($image, $p, 52));
        $p = align4($p + $vlen);
        my $translation = '';
        my $save = $p;
        printf "fixed file=%d.%d.%d.%d product=%d.%d.%d.%d flagsmask=0x%x flags=0x%x os=0x%x type=0x%x translation=%s resource-language=%s\n",
            $f[2] >> 16, $f[2] & 0xFFFF, $f[3] >> 16, $f[3] & 0xFFFF,
            $f[4] >> 16, $f[4] & 0xFFFF, $f[5] >> 16, $f[5] & 0xFFFF,
            $f[6], $f[7], $f[8], $f[9], translation($save, $end), resource_language();
    } elsif ($depth == 3) {                          # a string: its value is vlen characters
        my $value = decode('UTF-16LE', substr($image, $p, 2 * $vlen));
        $value =~ s/\0+$//;
        print "$name=$value\n";
        return;
    } else {
        $p = align4($p + ($type ? 2 * $vlen : $vlen));
    }
    while ($p < $end) {
        my $child_len = unpack('v', substr($image, $p, 2));
        last if $child_len == 0;
        walk($p, $depth + 1) unless $depth == 0 && 0;
        $p = align4($p + $child_len);
    }
}

sub translation {
    my ($p, $end) = @_;
    my $var = index($image, encode_utf16('Translation'), $p);
    return 'none' if $var < 0 || $var > $end;
    my $v = align4($var + length(encode_utf16('Translation')));
    my ($lang, $cp) = unpack('v2', substr($image, $v, 4));
    return sprintf('%04x/%04x', $lang, $cp);
}

# The language of the RT_VERSION resource: the resource directory's third level (type, name,
# language) under the type entry 16.
sub resource_language {
    use constant RT_VERSION => 16;
    my $pe = unpack('V', substr($image, 0x3C, 4));
    my ($count, $optsize) = unpack('v x12 v', substr($image, $pe + 6, 16));
    my $opt = $pe + 24;
    my ($rva) = unpack('V', substr($image, $opt + 96 + 8 * 2, 4));     # data directory 2: resources
    my $base;
    for my $i (0 .. $count - 1) {
        my ($va, $raw_size, $raw) = unpack('x12 V V V', substr($image, $opt + $optsize + 40 * $i, 24));
        my ($vsize) = unpack('x8 V', substr($image, $opt + $optsize + 40 * $i, 12));
        $base = $raw + ($rva - $va) if $rva >= $va && $rva < $va + $vsize;
    }
    return 'none' unless defined $base;
    my $entries = sub {
        my $dir = shift;
        my ($named, $ids) = unpack('x12 v v', substr($image, $base + $dir, 16));
        return map { [unpack('V V', substr($image, $base + $dir + 16 + 8 * $_, 8))] } 0 .. $named + $ids - 1;
    };
    for my $type ($entries->(0)) {
        next unless $type->[0] == RT_VERSION;
        my ($name) = $entries->($type->[1] & 0x7FFFFFFF);
        my ($language) = $entries->($name->[1] & 0x7FFFFFFF);
        return sprintf('%04x', $language->[0]);
    }
    return 'none';
}
