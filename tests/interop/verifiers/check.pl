# Reads "HASH HEX" lines (the password in hex) and prints one verdict a line:
# 1 accepted, 0 rejected, or "! reason" when the module refused the hash.
use strict;
use warnings;
use Crypt::Eksblowfish::Bcrypt qw(bcrypt);

while (my $line = <STDIN>) {
    chomp $line;
    my ($hash, $hex) = split / /, $line, 2;
    my $out = eval { bcrypt(pack('H*', $hex), $hash) };
    if (defined $out) {
        print $out eq $hash ? "1\n" : "0\n";
    } else {
        (my $why = $@) =~ s/\s+at .*//s;
        print "! $why\n";
    }
}
