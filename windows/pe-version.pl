#!/usr/bin/perl
# pe-version.pl FILE - prints the version resource: one line with the fixed fields, then one
# KEY=VALUE line per string.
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
        printf "fixed file=%d.%d.%d.%d product=%d.%d.%d.%d flagsmask=0x%x flags=0x%x os=0x%x type=0x%x translation=%s\n",
            $f[2] >> 16, $f[2] & 0xFFFF, $f[3] >> 16, $f[3] & 0xFFFF,
            $f[4] >> 16, $f[4] & 0xFFFF, $f[5] >> 16, $f[5] & 0xFFFF,
            $f[6], $f[7], $f[8], $f[9], translation($save, $end);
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
