set term ^ ;
create or replace view V_GRANTEE_MEMBERS (GRANTEE_PARENT, ID, NAME, DSDN, LABEL, ENABLED, TYP, DESCRIPTION, OCCUPATION, TITLE, LOCKPER) as
select R.GRANTEE_PARENT, G.ID, G.NAME, G.DSDN, G.LABEL, G.ENABLED, G.TYP, G.DESCRIPTION, G.OCCUPATION, G.TITLE, G.LOCKPER
  from SYS$GRANTEE_RELATION R
  join SYS$GRANTEE G on G.ID = R.GRANTEE
 where R.GRANTEE <> R.GRANTEE_PARENT
^
create or replace view V_GRANTEE_MEMBER_OF (MEMBER_OF, ID, NAME, DSDN, LABEL, ENABLED, TYP, DESCRIPTION, OCCUPATION, TITLE, LOCKPER) as
select R.GRANTEE, G.ID, G.NAME, G.DSDN, G.LABEL, G.ENABLED, G.TYP, G.DESCRIPTION, G.OCCUPATION, G.TITLE, G.LOCKPER
  from SYS$GRANTEE_RELATION R
  join SYS$GRANTEE G on G.ID = R.GRANTEE_PARENT
 where R.GRANTEE <> R.GRANTEE_PARENT
^
create or replace procedure AUTHENTICATE_GRANTEE (NAME in varchar2, PWD out varchar2) as
begin
  PWD := null;
  select max(G.PWD) into PWD from SYS$GRANTEE G
   where lower(G.NAME) = lower(AUTHENTICATE_GRANTEE.NAME) and G.ENABLED = 'T';
end;
^
create or replace view V_RIGHTS (ID, GRANTEE, ACL) as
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
create or replace procedure CHECKOUT (ID in char, WVER in char, WVERC in char, WVERD in timestamp,
                                      STATUS out number) as
  CUR_STATUS SYS$DATA.STATUS%type;
  CUR_VER SYS$DATA.VER%type;
  CUR_WVER SYS$DATA.WVER%type;
  CUR_WVERC SYS$DATA.WVERC%type;
  CUR_MAJOR SYS$DATA.MAJOR%type;
  CUR_MINOR SYS$DATA.MINOR%type;
begin
  STATUS := -1;
  begin
    select D.STATUS, D.VER, D.WVER, D.WVERC, D.MAJOR, D.MINOR
      into CUR_STATUS, CUR_VER, CUR_WVER, CUR_WVERC, CUR_MAJOR, CUR_MINOR
      from SYS$DATA D where D.ID = CHECKOUT.ID;
  exception
    when no_data_found then return;
  end;
  STATUS := 0;
  if CUR_STATUS = 1 then
    if upper(nvl(CUR_WVERC, ' ')) <> upper(nvl(CHECKOUT.WVERC, ' ')) then STATUS := 2;
    elsif upper(nvl(CUR_WVER, ' ')) <> upper(nvl(CHECKOUT.WVER, ' ')) then STATUS := 4;
    else STATUS := 1;
    end if;
  elsif CUR_STATUS = 4 then STATUS := 6;
  elsif CUR_STATUS = 8 then STATUS := 5;
  end if;
  if STATUS <> 0 then return; end if;
  update SYS$DATA D set D.STATUS = 1, D.WVER = CHECKOUT.WVER, D.WVERC = CHECKOUT.WVERC, D.WVERD = CHECKOUT.WVERD
   where D.ID = CHECKOUT.ID and D.WVER is null
     and (D.STATUS = CUR_STATUS or (D.STATUS is null and CUR_STATUS is null));
  if sql%rowcount = 0 then
    STATUS := 2;
    return;
  end if;
  insert into SYS$DATA$V (ID, VER, VERC, VERCD, VERD, MAJOR, MINOR, CMNT)
  values (CHECKOUT.ID, CHECKOUT.WVER, CHECKOUT.WVERC, CHECKOUT.WVERD, null, CUR_MAJOR, nvl(CUR_MINOR, 0) + 1, null);
  insert into SYS$DATA$F (ID, VER, LINKC, LINKD, NAME, BUILD, ARCHID, FSIZE, FHASH, SHASH, FLAG, SDAT, LWT)
  select F.ID, CHECKOUT.WVER, F.LINKC, F.LINKD, F.NAME, F.BUILD, F.ARCHID, F.FSIZE, F.FHASH, F.SHASH, F.FLAG,
         F.SDAT, F.LWT
    from SYS$DATA$F F where F.VER = CUR_VER;
end;
^
create or replace procedure CHECKIN (ID in char, VER in char, VERC in char, VERD in timestamp, MAJOR in number,
                                     MINOR in number, CMNT in varchar2, STATUS out number) as
  CUR_STATUS SYS$DATA.STATUS%type;
  CUR_WVER SYS$DATA.WVER%type;
  CUR_WVERC SYS$DATA.WVERC%type;
begin
  STATUS := -1;
  begin
    select D.STATUS, D.WVER, D.WVERC into CUR_STATUS, CUR_WVER, CUR_WVERC
      from SYS$DATA D where D.ID = CHECKIN.ID;
  exception
    when no_data_found then return;
  end;
  STATUS := 0;
  if CUR_STATUS = 0 then STATUS := 1;
  elsif CUR_STATUS = 1 then
    if upper(nvl(CUR_WVERC, ' ')) <> upper(nvl(CHECKIN.VERC, ' ')) then STATUS := 2;
    elsif upper(nvl(CUR_WVER, ' ')) <> upper(nvl(CHECKIN.VER, ' ')) then STATUS := 4;
    end if;
  elsif CUR_STATUS = 4 then STATUS := 6;
  elsif CUR_STATUS = 8 then STATUS := 5;
  end if;
  if STATUS <> 0 then return; end if;
  update SYS$DATA D set D.STATUS = 0, D.VER = CUR_WVER, D.VERC = CHECKIN.VERC, D.VERD = CHECKIN.VERD,
                        D.WVER = null, D.WVERC = null, D.WVERD = null, D.MAJOR = CHECKIN.MAJOR,
                        D.MINOR = CHECKIN.MINOR
   where D.ID = CHECKIN.ID and D.WVER = CUR_WVER;
  if sql%rowcount = 0 then
    STATUS := 1;
    return;
  end if;
  update SYS$DATA$V V set V.MAJOR = CHECKIN.MAJOR, V.MINOR = CHECKIN.MINOR, V.VERD = CHECKIN.VERD,
                          V.CMNT = CHECKIN.CMNT
   where V.VER = CUR_WVER;
end;
^
create or replace procedure UNDOCHECKOUT (ID in char, WVER in char, STATUS out number) as
  CUR_STATUS SYS$DATA.STATUS%type;
  CUR_WVER SYS$DATA.WVER%type;
begin
  STATUS := -1;
  begin
    select D.STATUS, D.WVER into CUR_STATUS, CUR_WVER from SYS$DATA D where D.ID = UNDOCHECKOUT.ID;
  exception
    when no_data_found then return;
  end;
  STATUS := 0;
  if CUR_STATUS = 0 then STATUS := 1;
  elsif CUR_STATUS = 1 then
    if upper(nvl(CUR_WVER, ' ')) = upper(nvl(UNDOCHECKOUT.ID, ' ')) then STATUS := 7;
    elsif upper(nvl(CUR_WVER, ' ')) <> upper(nvl(UNDOCHECKOUT.WVER, ' ')) then STATUS := 4;
    end if;
  elsif CUR_STATUS = 4 then STATUS := 6;
  elsif CUR_STATUS = 8 then STATUS := 5;
  end if;
  if STATUS <> 0 then return; end if;
  update SYS$DATA D set D.STATUS = 0, D.WVER = null, D.WVERC = null, D.WVERD = null
   where D.ID = UNDOCHECKOUT.ID and D.WVER = CUR_WVER;
  if sql%rowcount = 0 then
    STATUS := 1;
    return;
  end if;
  delete from SYS$DATA$F F where F.VER = CUR_WVER;
  delete from SYS$DATA$V V where V.VER = CUR_WVER;
end;
^
