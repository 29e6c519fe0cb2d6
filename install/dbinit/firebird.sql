set term ^ ;
create or alter view V_GRANTEE_MEMBERS (GRANTEE_PARENT, ID, NAME, DSDN, LABEL, ENABLED, TYP, DESCRIPTION, OCCUPATION, TITLE, LOCKPER) as
select R.GRANTEE_PARENT, G.ID, G.NAME, G.DSDN, G.LABEL, G.ENABLED, G.TYP, G.DESCRIPTION, G.OCCUPATION, G.TITLE, G.LOCKPER
  from SYS$GRANTEE_RELATION R
  join SYS$GRANTEE G on G.ID = R.GRANTEE
 where R.GRANTEE <> R.GRANTEE_PARENT
^
create or alter view V_GRANTEE_MEMBER_OF (MEMBER_OF, ID, NAME, DSDN, LABEL, ENABLED, TYP, DESCRIPTION, OCCUPATION, TITLE, LOCKPER) as
select R.GRANTEE, G.ID, G.NAME, G.DSDN, G.LABEL, G.ENABLED, G.TYP, G.DESCRIPTION, G.OCCUPATION, G.TITLE, G.LOCKPER
  from SYS$GRANTEE_RELATION R
  join SYS$GRANTEE G on G.ID = R.GRANTEE_PARENT
 where R.GRANTEE <> R.GRANTEE_PARENT
^
create or alter procedure AUTHENTICATE_GRANTEE (NAME varchar(255)) returns (PWD varchar(255)) as
begin
  PWD = null;
  select first 1 G.PWD from SYS$GRANTEE G
   where lower(G.NAME) = lower(:NAME) and G.ENABLED = 'T'
    into :PWD;
end
^
create or alter view V_RIGHTS (ID, GRANTEE, ACL) as
select P.ID, P.GRANTEE, A.ACL
  from (select R.ID, G.ID as GRANTEE
          from SYS$GRANTEE G
         cross join SYS$GRANTEE_RIGHTS R
         where R.GRANTEE = G.ID
            or exists (select 1 from SYS$GRANTEE_RELATION M
                        where M.GRANTEE = G.ID and M.GRANTEE_PARENT = R.GRANTEE)
         group by R.ID, G.ID) P
  left join SYS$ACL A on A.ID = P.ID
^
create or alter procedure CHECKOUT (ID char(32), WVER char(32), WVERC char(32), WVERD timestamp)
returns (STATUS integer) as
declare variable FOUND integer = 0;
declare variable CUR_STATUS integer;
declare variable CUR_VER char(32);
declare variable CUR_WVER char(32);
declare variable CUR_WVERC char(32);
declare variable CUR_MAJOR integer;
declare variable CUR_MINOR integer;
begin
  STATUS = -1;
  select 1, D.STATUS, D.VER, D.WVER, D.WVERC, D.MAJOR, D.MINOR from SYS$DATA D where D.ID = :ID
    into :FOUND, :CUR_STATUS, :CUR_VER, :CUR_WVER, :CUR_WVERC, :CUR_MAJOR, :CUR_MINOR;
  if (FOUND = 0) then exit;
  STATUS = 0;
  if (CUR_STATUS = 1) then
  begin
    if (upper(coalesce(CUR_WVERC, '')) <> upper(coalesce(:WVERC, ''))) then STATUS = 2;
    else if (upper(coalesce(CUR_WVER, '')) <> upper(coalesce(:WVER, ''))) then STATUS = 4;
    else STATUS = 1;
  end
  else if (CUR_STATUS = 4) then STATUS = 6;
  else if (CUR_STATUS = 8) then STATUS = 5;
  if (STATUS <> 0) then exit;
  update SYS$DATA D set D.STATUS = 1, D.WVER = :WVER, D.WVERC = :WVERC, D.WVERD = :WVERD
   where D.ID = :ID and D.WVER is null and D.STATUS is not distinct from :CUR_STATUS;
  if (row_count = 0) then
  begin
    STATUS = 2;
    exit;
  end
  insert into SYS$DATA$V (ID, VER, VERC, VERCD, VERD, MAJOR, MINOR, CMNT)
  values (:ID, :WVER, :WVERC, :WVERD, null, :CUR_MAJOR, coalesce(:CUR_MINOR, 0) + 1, null);
  insert into SYS$DATA$F (ID, VER, LINKC, LINKD, NAME, BUILD, ARCHID, FSIZE, FHASH, SHASH, FLAG, SDAT, LWT)
  select F.ID, :WVER, F.LINKC, F.LINKD, F.NAME, F.BUILD, F.ARCHID, F.FSIZE, F.FHASH, F.SHASH, F.FLAG, F.SDAT, F.LWT
    from SYS$DATA$F F where F.VER = :CUR_VER;
end
^
create or alter procedure CHECKIN (ID char(32), VER char(32), VERC char(32), VERD timestamp, MAJOR integer,
                                   MINOR integer, CMNT varchar(255))
returns (STATUS integer) as
declare variable FOUND integer = 0;
declare variable CUR_STATUS integer;
declare variable CUR_WVER char(32);
declare variable CUR_WVERC char(32);
begin
  STATUS = -1;
  select 1, D.STATUS, D.WVER, D.WVERC from SYS$DATA D where D.ID = :ID
    into :FOUND, :CUR_STATUS, :CUR_WVER, :CUR_WVERC;
  if (FOUND = 0) then exit;
  STATUS = 0;
  if (CUR_STATUS = 0) then STATUS = 1;
  else if (CUR_STATUS = 1) then
  begin
    if (upper(coalesce(CUR_WVERC, '')) <> upper(coalesce(:VERC, ''))) then STATUS = 2;
    else if (upper(coalesce(CUR_WVER, '')) <> upper(coalesce(:VER, ''))) then STATUS = 4;
  end
  else if (CUR_STATUS = 4) then STATUS = 6;
  else if (CUR_STATUS = 8) then STATUS = 5;
  if (STATUS <> 0) then exit;
  update SYS$DATA D set D.STATUS = 0, D.VER = :CUR_WVER, D.VERC = :VERC, D.VERD = :VERD, D.WVER = null,
                        D.WVERC = null, D.WVERD = null, D.MAJOR = :MAJOR, D.MINOR = :MINOR
   where D.ID = :ID and D.WVER is not distinct from :CUR_WVER;
  if (row_count = 0) then
  begin
    STATUS = 1;
    exit;
  end
  update SYS$DATA$V V set V.MAJOR = :MAJOR, V.MINOR = :MINOR, V.VERD = :VERD, V.CMNT = :CMNT
   where V.VER = :CUR_WVER;
end
^
create or alter procedure UNDOCHECKOUT (ID char(32), WVER char(32))
returns (STATUS integer) as
declare variable FOUND integer = 0;
declare variable CUR_STATUS integer;
declare variable CUR_WVER char(32);
begin
  STATUS = -1;
  select 1, D.STATUS, D.WVER from SYS$DATA D where D.ID = :ID
    into :FOUND, :CUR_STATUS, :CUR_WVER;
  if (FOUND = 0) then exit;
  STATUS = 0;
  if (CUR_STATUS = 0) then STATUS = 1;
  else if (CUR_STATUS = 1) then
  begin
    if (upper(coalesce(CUR_WVER, '')) = upper(coalesce(:ID, ''))) then STATUS = 7;
    else if (upper(coalesce(CUR_WVER, '')) <> upper(coalesce(:WVER, ''))) then STATUS = 4;
  end
  else if (CUR_STATUS = 4) then STATUS = 6;
  else if (CUR_STATUS = 8) then STATUS = 5;
  if (STATUS <> 0) then exit;
  update SYS$DATA D set D.STATUS = 0, D.WVER = null, D.WVERC = null, D.WVERD = null
   where D.ID = :ID and D.WVER is not distinct from :CUR_WVER;
  if (row_count = 0) then
  begin
    STATUS = 1;
    exit;
  end
  delete from SYS$DATA$F F where F.VER = :CUR_WVER;
  delete from SYS$DATA$V V where V.VER = :CUR_WVER;
end
^
